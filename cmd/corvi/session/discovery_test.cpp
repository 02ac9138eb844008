/*
 * Checks the exact text that printing a discovery document produces, with and without colour. The
 * fixture's output buffer gathers both prints of a test, so it is cleared between them.
 */
#include "cmd/corvi/session/discovery.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "tests/support/test_app.h"

namespace corvi::session {
namespace {

struct discoveryFixture : ::testing::Test {
  testsupport::testApp t;
  // Stays below t: members are initialised in declaration order, and this one and out both take
  // from t.
  core::app* a = t.a.get();
  base::StringWriter& out = t.out;
};

TEST_F(discoveryFixture, PlainPrintShowsEveryLineAndCapabilities) {
  printDiscovery(*a, "https://h", "v1", "", "2024-01-02T03:04:05Z", {"a.b", "c"});
  EXPECT_EQ(out.str(),
            "Corvane discovery\nHost: https://h\nAPI: v1\nVersion: \nBuilt: 2024-01-02T03:04:05Z\n"
            "Capabilities:\n- a.b\n- c\n");
  out.clear();
  // An empty build time keeps its line, while an empty capability list drops its whole section.
  printDiscovery(*a, "https://h", "v1", "8.8.0", "", {});
  EXPECT_EQ(out.str(), "Corvane discovery\nHost: https://h\nAPI: v1\nVersion: 8.8.0\nBuilt: \n");
}

TEST(PrintCapabilities, ColourAndGlyphs) {
  base::StringWriter w;
  printCapabilities(w, false, false, {});
  EXPECT_EQ(w.str(), "  Capabilities   none\n");
  w.clear();
  printCapabilities(w, true, true, {"x"});
  EXPECT_EQ(w.str(), "  \x1b[2mCapabilities\x1b[0m\n    \x1b[36m•\x1b[0m x\n");
}

}  // namespace
}  // namespace corvi::session
