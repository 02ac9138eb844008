/*
 * Checks the digest, transaction path and matrix body helpers by direct calls, then drives the
 * whole `tax` command through a test application. The command cases often carry several mistakes
 * at once, so the expected message also fixes which check comes first. Each of them must end
 * without a recorded request.
 */
#include "cmd/corvi/catalog/tax.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/test_app.h"

namespace corvi::catalog {
namespace {

using testsupport::hintsOf;
using testsupport::testApp;

// 32 letters and 32 digits make 64 characters; the letters let the first test see the change of
// case, and the bad samples are cut from this value.
const std::string digest64 = std::string(32, 'a') + std::string(32, '7');

TEST(ValidateTaxDigest, SixtyFourHexDigitsInLowerCase) {
  // Two leading spaces and a trailing tab make 67 characters, which pass only because trimming
  // precedes the length check.
  auto upper = validateTaxDigest("  " + std::string(32, 'A') + std::string(32, '7') + "\t");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, digest64);
  // In order: 63 digits, 65 digits, 64 characters ending in "g", nothing, 64 characters ending in
  // "0x", and 63 digits whose trailing space must not count as the 64th character.
  for (const std::string& bad : {digest64.substr(1), digest64 + "a", digest64.substr(1) + "g", std::string(),
                                 digest64.substr(2) + "0x", digest64.substr(1) + " "}) {
    auto digest = validateTaxDigest(bad);
    ASSERT_FALSE(digest.ok()) << bad;
    EXPECT_EQ(digest.err().message(), "plan digest must contain 64 hexadecimal characters");
    EXPECT_TRUE(hintsOf(digest.err()).empty());
  }
}

TEST(TaxTransactionPath, OneEscapedSegmentAndNoBlankOrDotIds) {
  struct testCase {
    std::string id;
    std::string want;  // empty: refused
  };
  // The slash has to become %2F, or the id would spread over two segments. Characters such as "$"
  // and "@" stay as they are, and "..." is an ordinary name, unlike "." and "..". The " .. " row
  // shows that the dot check sees the trimmed id.
  for (const auto& c : std::vector<testCase>{
           {" tx-1 ", "/api/v1/commerce/tax-v3/reporting/transactions/tx-1/evidence"},
           {"a/b c;d,e?f", "/api/v1/commerce/tax-v3/reporting/transactions/a%2Fb%20c%3Bd%2Ce%3Ff/evidence"},
           {"$&+:=@~", "/api/v1/commerce/tax-v3/reporting/transactions/$&+:=@~/evidence"},
           {"...", "/api/v1/commerce/tax-v3/reporting/transactions/.../evidence"},
           {"", ""},
           {"   ", ""},
           {".", ""},
           {" .. ", ""},
       }) {
    auto path = taxTransactionPath(c.id, "evidence");
    if (c.want.empty()) {
      EXPECT_FALSE(path.ok()) << c.id;
    } else {
      ASSERT_TRUE(path.ok()) << c.id << ": " << path.err().message();
      EXPECT_EQ(*path, c.want);
    }
  }
}

TEST(TaxMatrixRequestBody, WholeInputAsOneStringWithOptionalDigest) {
  testApp t(std::string("a,b\n<x>&\xff\n"));
  auto fromStdin = taxMatrixRequestBody(*t.a, "-", "");
  ASSERT_TRUE(fromStdin.ok());
  EXPECT_EQ(*fromStdin, R"({"csv":"a,b\n\u003cx\u003e\u0026\ufffd\n"})");

  const std::string file = t.dir / "m.csv";
  // An error converts to true, so ASSERT_FALSE means that the write succeeded.
  ASSERT_FALSE(base::writeFileAtomic(file, "k;v\n", 0600));
  auto withDigest = taxMatrixRequestBody(*t.a, file, digest64);
  ASSERT_TRUE(withDigest.ok());
  EXPECT_EQ(*withDigest, R"({"csv":"k;v\n","digest":")" + digest64 + R"("})");

  auto blank = taxMatrixRequestBody(*t.a, "  ", "");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.err().message(), "--input is required");
  EXPECT_FALSE(taxMatrixRequestBody(*t.a, t.dir / "missing.csv", "").ok());
}

// Local checks end the run before any request, in the order given.
TEST(TaxChecks, RefusedBeforeAnyRequest) {
  struct testCase {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string bad = "plan digest must contain 64 hexadecimal characters";
  // The first row has a bad digest, a bad target and a blank reference, and must report the
  // digest. In the third row " b2c_active " is valid after normalization, so the run moves on to
  // the reference. The matrix apply row names a file that does not exist, yet expects the digest
  // message, which shows that the digest is checked before the input is read.
  for (const auto& c : std::vector<testCase>{
           {{"cutover", "apply", "abc", "--target-status", "x", "--evidence-reference", " "}, bad},
           {{"cutover", "apply", digest64, "--target-status", "B2B", "--evidence-reference", " "},
            "target status must be B2C_ACTIVE or B2C_B2B_ACTIVE"},
           {{"cutover", "apply", digest64, "--target-status", " b2c_active ", "--evidence-reference", " "},
            "evidence reference is required"},
           {{"cutover", "suspend", "--reason", "  "}, "suspension reason is required"},
           {{"cutover", "suspend"}, "required flag(s) \"reason\" not set"},
           {{"cutover", "resume", digest64 + "0", "--evidence-reference", "e"}, bad},
           {{"cutover", "resume", digest64, "--evidence-reference", "\t"}, "evidence reference is required"},
           {{"configuration", "matrix", "export", "--output", " ", "--schema-version", "v3"},
            "schema version must be v1 or v2"},
           {{"configuration", "matrix", "export", "--output", " "}, "--output is required"},
           {{"configuration", "matrix", "apply", "--digest", "12", "--input", "/no/such/file"}, bad},
           {{"configuration", "matrix", "preview", "--input", " "}, "--input is required"},
           {{"reporting", "export", "2026-Q1", "oss", "--format", "xml", "--schema-version", "v9", "--output", "f"},
            "format must be json or csv"},
           {{"reporting", "export", "2026-Q1", "oss", "--schema-version", "v9", "--output", "f"},
            "schema version must be v1 or v2"},
           {{"reporting", "export", "2026-Q1", "oss", "--output", "  "}, "--output is required"},
           {{"reporting", "confirm-transport-evidence", "tx", "--reference", " "},
            "transport evidence reference is required"},
           {{"reporting", "confirm-transport-evidence", "..", "--reference", "r"},
            "request path \"/api/v1/commerce/tax-v3/reporting/transactions/../transport-evidence\" has a \"..\" "
            "segment, which would leave the resource it names"},
           {{"reporting", "confirm-evidence", "tx", "--type", " ", "--reference", "r"},
            "evidence type and reference are required"},
           {{"reporting", "confirm-evidence", "tx", "--type", "EXPORT_PROOF", "--reference", "r"},
            "confirm-evidence accepts only TRANSPORT_PROOF_CONFIRMED; export proof is shipment-authoritative"},
           {{"reporting", "confirm-evidence", " ", "--type", "transport_proof_confirmed", "--reference", "r"},
            "TRANSACTION_ID is required"},
       }) {
    // A new application for each case keeps its request log and environment apart from the others.
    testApp t;
    t.groups = {newTaxCommand};
    // Token and host are supplied in each case, so that the tax arguments are what is wrong with
    // the command line.
    t.env["CORVI_TOKEN"] = "tok";
    std::vector<std::string> args{"tax"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--host", "https://corvane.test"});
    base::Error err = t.run(args);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.message(), c.message);
    // The message alone would not show that nothing was sent before the refusal.
    EXPECT_TRUE(t.transport->requests().empty()) << c.message;
  }
}

}  // namespace
}  // namespace corvi::catalog
