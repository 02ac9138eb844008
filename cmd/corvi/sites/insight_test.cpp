/*
 * Checks siteInsightPath alone, without an app or a transport, since it only turns three strings
 * into a path or an error. One table covers accepted spellings and encoding, the other refused
 * ids.
 */
#include "cmd/corvi/sites/insight.h"

#include <gtest/gtest.h>

#include "cmd/corvi/core/errors.h"
#include "tests/support/test_app.h"

namespace corvi::sites {
namespace {

TEST(SiteInsightPath, CanonicalIDAndWindow) {
  const std::string canonical = "/api/v1/site/analytics/sites/0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6/insight";
  struct testCase {
    std::string id;
    std::string from;
    std::string to;
    std::string want;
  };
  // The first rows spell one UUID in several ways, and all must give the same path. In the last
  // row the "+" of the time zone becomes %2B, because a bare "+" in a query stands for a blank.
  for (const auto& c : std::vector<testCase>{
           {"0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6", "", "", canonical},
           {" 0F8E2C3A-1B2C-4D5E-8F90-A1B2C3D4E5F6\n", " ", "\t", canonical},
           {"0f8e2c3a1b2c4d5e8f90a1b2c3d4e5f6", "", "", canonical},
           {"URN:UUID:0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6", "", "", canonical},
           {"{0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6}", "", "", canonical},
           {"0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6", " 2026-01-01 ", "", canonical + "?from=2026-01-01"},
           {"0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6", "", "2026-02-01", canonical + "?to=2026-02-01"},
           {"0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6", "2026-01-01T00:00:00+01:00", "2026-02-01 x&y=z",
            canonical + "?from=2026-01-01T00%3A00%3A00%2B01%3A00&to=2026-02-01+x%26y%3Dz"},
       }) {
    auto path = siteInsightPath(c.id, c.from, c.to);
    ASSERT_TRUE(path.ok()) << c.id << ": " << path.err().message();
    EXPECT_EQ(*path, c.want) << c.id;
  }
}

// Includes the nil UUID in two spellings, an id one digit short, and a valid id with path steps
// attached. The date is valid throughout, so only the id can cause the refusal.
TEST(SiteInsightPath, RefusesWhatIsNoSiteUUID) {
  for (const std::string id : {"", "  ", "my-site", "00000000-0000-0000-0000-000000000000",
                               "{00000000000000000000000000000000}", "0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f",
                               "0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6/..", "../0f8e2c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6"}) {
    auto path = siteInsightPath(id, "2026-01-01", "");
    ASSERT_FALSE(path.ok()) << id;
    EXPECT_EQ(path.err().message(), "SITE_ID must be a valid UUID");
    EXPECT_NE(base::as<core::cliError>(path.err()), nullptr);
    EXPECT_TRUE(testsupport::hintsOf(path.err()).empty());
  }
}

}  // namespace
}  // namespace corvi::sites
