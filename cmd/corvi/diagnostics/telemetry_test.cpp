/*
 * Checks how telemetrySnapshotManifestFromZIP finds, reads and decodes the manifest, using small
 * archives built in memory by zipOf. No server, session or output file is involved.
 */
#include "cmd/corvi/diagnostics/telemetry.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sitepackage/zipio.h"

namespace corvi::diagnostics {
namespace {

// Keeps the given order and allows repeated names, which the "first of two" case relies on. A
// failed build marks the test as failed and returns an empty string, so the caller can go on.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  sitepackage::zipArchiveWriter writer(1);
  for (const auto& [name, data] : entries) writer.add(name, data);
  auto archive = writer.finish();
  EXPECT_TRUE(archive.ok());
  return archive.ok() ? *archive : std::string();
}

TEST(TelemetrySnapshotManifest, ReadsTheRootManifestEntry) {
  // Carries an "extra" field that the manifest type does not have; the expected JSON leaves it
  // out, so unknown fields must be ignored.
  const std::string manifest =
      R"({"schemaVersion":"1","generatedAt":"2026-01-02T03:04:05Z","tenantId":"t1","truncate":true,)"
      R"("reason":"audit","counts":{"groups":3,"instances":41},"extra":{"ignored":true}})";
  struct testCase {
    std::string name;
    std::string archive;
    std::string want;  // the manifest as JSON, or the error
  };
  // The first archive puts "groups/manifest.json" ahead of the root entry, which must be skipped.
  // In "first of two" the missing fields come out as empty, false or 0, and the later "{}" must
  // not replace the count of 1.
  for (const auto& c : std::vector<testCase>{
           {"root entry after others",
            zipOf({{"groups/manifest.json", "{}"}, {"errors.jsonl", "x"}, {"manifest.json", manifest}}),
            R"({"schemaVersion":"1","generatedAt":"2026-01-02T03:04:05Z","tenantId":"t1","truncate":true,)"
            R"("reason":"audit","counts":{"groups":3,"instances":41}})"},
           {"first of two", zipOf({{"manifest.json", R"({"counts":{"groups":1}})"}, {"manifest.json", "{}"}}),
            R"({"schemaVersion":"","generatedAt":"","tenantId":"","truncate":false,"reason":"",)"
            R"("counts":{"groups":1,"instances":0}})"},
           {"only in a subdirectory", zipOf({{"snapshot/manifest.json", manifest}}),
            "telemetry snapshot manifest missing"},
           {"case differs", zipOf({{"Manifest.json", manifest}}), "telemetry snapshot manifest missing"},
           {"not JSON", zipOf({{"manifest.json", "counts: 3"}}),
            "invalid character 'c' looking for beginning of value"},
           {"wrong type", zipOf({{"manifest.json", R"({"counts":{"groups":"3"}})"}}),
            "json: cannot unmarshal string into Go struct field telemetrySnapshotCounts.counts.groups of type int64"},
           {"not a ZIP", R"({"meta":{"status":200}})", "zip: not a valid zip file"},
           {"empty", "", "zip: not a valid zip file"},
       }) {
    // A decoded manifest is encoded again, so one string column can hold either the expected
    // fields or the expected error.
    auto got = telemetrySnapshotManifestFromZIP(c.archive);
    EXPECT_EQ(got.ok() ? *base::json::marshal(*got) : got.err().message(), c.want) << c.name;
  }
}

TEST(TelemetrySnapshotManifest, CorruptEntryIsAReadFailure) {
  // A ZIP local header has 30 fixed bytes and then the name, here 13 long. With no extra field the
  // data starts at 43, so index 45 falls inside it. The content is no JSON either, but the read
  // must fail before decoding is tried.
  std::string archive = zipOf({{"manifest.json", std::string(4096, 'a')}});
  // Flip a byte of the deflated data: the entry no longer inflates to what its CRC says.
  archive[45] = static_cast<char>(archive[45] ^ 0x55);
  auto got = telemetrySnapshotManifestFromZIP(archive);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().message(), "telemetry snapshot manifest cannot be read");
}

}  // namespace
}  // namespace corvi::diagnostics
