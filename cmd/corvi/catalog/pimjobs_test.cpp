/*
 * Checks the list-flag normaliser and the text printers for media jobs and the attribute matrix
 * against fixed tables. The printer cases go through expectPIMPrinterCases, which compares the
 * whole text, so a changed separator or line order fails. One jobs fragment is spliced into both
 * the rebuild and the publish answer, so both must print job lines alike.
 */
#include "cmd/corvi/catalog/pimjobs.h"

#include <gtest/gtest.h>

#include "cmd/corvi/catalog/report_testing.h"

namespace corvi::catalog {
namespace {

TEST(NormalizeCLIStringList, Table) {
  struct listCase {
    std::vector<std::string> values;
    std::vector<std::string> want;
  };
  // Values are split at commas, trimmed, rid of blanks and deduplicated with case kept: "A", "a",
  // "A,,a" gives A and a, in order of first appearance.
  for (const auto& c : std::vector<listCase>{
           {{"a,b", " b ", "c"}, {"a", "b", "c"}},
           {{" , ", ""}, {}},
           {{"A", "a", "A,,a"}, {"A", "a"}},
           {{}, {}},
       }) {
    EXPECT_EQ(normalizeCLIStringList(c.values), c.want);
  }
}

TEST(PIMJobPrinters, Table) {
  // The fragment has no outer braces, so a case can put its own counters before it. The "x"
  // element prints nothing, a skipped entry without a reason keeps its separator, and one without
  // an assetId prints the reason alone.
  const std::string jobs =
      R"("jobs":[{"assetId":"A1","status":"queued","jobId":"J1"},"x"],
         "skipped":[{"assetId":"A2","reasonKey":"not_released"},{"assetId":"A3"},{"reasonKey":"no_assets"}])";
  const std::string jobLines = "job: A1 | queued | J1\nskipped: A2 | not_released\nskipped: A3 | \nskipped: no_assets\n";
  // Counters differ at zero: queued and published still print, while alreadyRunning is dropped.
  // "searchable":"yes" prints false because it is not a JSON boolean. Rows that are no list give
  // "no attributes", but a list of non-objects gives just the heading.
  testing::expectPIMPrinterCases({
           {"rebuild", appendPIMPublicMediaRebuild, R"({"status":"accepted","queued":2,"alreadyRunning":1,)" + jobs + "}",
            "status: accepted\nqueued: 2\nalreadyRunning: 1\n" + jobLines},
           {"rebuild with zero counts", appendPIMPublicMediaRebuild, R"({"status":"noop","queued":0,"alreadyRunning":0})",
            "status: noop\nqueued: 0\n"},
           {"publish", appendPIMPublicMediaPublish,
            R"({"status":"ok","published":3,"alreadyPublic":2,"queued":1,"alreadyRunning":4,)" + jobs + "}",
            "status: ok\npublished: 3\nalreadyPublic: 2\nqueued: 1\nalreadyRunning: 4\n" + jobLines},
           {"publish of an empty answer", appendPIMPublicMediaPublish, "null", "status: \npublished: 0\nqueued: 0\n"},
           {"matrix", appendPIMAttributeMatrix,
            R"({"attributeSet":{"key":"shirts"},"rows":[
                {"attributeKey":"size","groupKey":"fit","unitCode":"","dataType":"enum","required":true,
                 "variantAxis":true,"filterable":false,"searchable":"yes"}]})",
            "attribute set: shirts\n"
            "size | group fit | unit  | type enum | required true | axis true | filterable false | searchable false\n"},
           {"matrix without rows", appendPIMAttributeMatrix, R"({"attributeSet":{"key":""},"rows":"x"})",
            "no attributes\n"},
           {"matrix of non-object rows", appendPIMAttributeMatrix, R"({"attributeSet":{"key":"k"},"rows":[1]})",
            "attribute set: k\n"},
  });
}

}  // namespace
}  // namespace corvi::catalog
