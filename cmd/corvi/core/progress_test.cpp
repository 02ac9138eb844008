#include "cmd/corvi/core/progress.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <string>
#include <vector>

namespace corvi::core {
namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

// Columns as a terminal counts them, character by character.
int columns(const std::string& line) {
  int n = 0;
  const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
  for (utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(line.size()); left > 0;) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t size = utf8proc_iterate(at, left, &c);
    if (size <= 0) return -1;
    n += utf8proc_charwidth(c);
    at += size;
    left -= size;
  }
  return n;
}

TEST(ProgressLine, FiguresAndFitting) {
  const auto down = transferDirection::download;
  const auto up = transferDirection::upload;
  struct testCase {
    std::string name;
    progressFigures figures;
    int columns;
    std::string want;
  };
  const std::string longName = "corvane-site-backup-2026-12-16-nightly-full.zip";
  const std::vector<testCase> cases{
      {"known total", {down, "backup.zip", 12 * MiB + 512 * KiB, 48 * MiB, 2.0 * MiB, 0}, 80,
       "downloading backup.zip  12.5 MiB / 48.0 MiB  26%  2.0 MiB/s  18s left"},
      {"no Content-Length: bytes and rate only", {down, "out.json", 3 * KiB, -1, 1.5 * KiB, 0}, 80,
       "downloading out.json  3.0 KiB  1.5 KiB/s"},
      {"upload, minutes left", {up, "site.zip", 512, 200 * MiB, 1.0 * MiB, 0}, 80,
       "uploading site.zip  512 B / 200.0 MiB  0%  1.0 MiB/s  3m20s left"},
      {"hours left", {up, "big.zip", 0, 8 * 1024 * MiB, 1.0 * MiB, 0}, 80,
       "uploading big.zip  0 B / 8.0 GiB  0%  1.0 MiB/s  2h16m left"},
      {"rate not known yet", {down, "a.zip", 1 * MiB, 4 * MiB, -1, 0}, 80, "downloading a.zip  1.0 MiB / 4.0 MiB  25%"},
      {"stalled: no time left", {down, "a.zip", 1 * MiB, 4 * MiB, 0, 0}, 80,
       "downloading a.zip  1.0 MiB / 4.0 MiB  25%  0 B/s"},
      {"pages and bytes, done rounded down", {down, "stdout", 1200 * KiB, -1, 350 * KiB, 3}, 80,
       "downloading stdout  page 3  1.1 MiB  350.0 KiB/s"},
      {"a long name is shortened in its middle, its end kept", {down, longName, 12 * MiB + 512 * KiB, 48 * MiB,
       2.0 * MiB, 0}, 60, "downloading corvane-s...-full.zip  12.5 MiB / 48.0 MiB  26%"},
      {"narrower: the percentage and the direction go before the name gets short", {down, longName,
       12 * MiB + 512 * KiB, 48 * MiB, 2.0 * MiB, 0}, 40, "corvane...full.zip  12.5 MiB / 48.0 MiB"},
      {"narrower still: the name gets shorter", {down, longName, 12 * MiB + 512 * KiB, 48 * MiB, 2.0 * MiB, 0}, 31,
       "cor...zip  12.5 MiB / 48.0 MiB"},
      {"too narrow for a name: figures cut to the width", {down, longName, 12 * MiB + 512 * KiB, 48 * MiB,
       2.0 * MiB, 0}, 12, "12.5 MiB / "},
      {"one column: nothing", {down, "a.zip", 1, 2, 1, 0}, 1, ""},
      {"an accented letter counts one column", {down, "\u00e9t\u00e9-\u00e9t\u00e9-\u00e9t\u00e9.zip", 1 * MiB,
       2 * MiB, -1, 0}, 40, "\u00e9t\u00e9-\u00e9t\u00e9-\u00e9t\u00e9.zip  1.0 MiB / 2.0 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = progressLine(c.figures, c.columns);
    EXPECT_EQ(line, c.want);
    EXPECT_LT(columns(line), std::max(c.columns, 1)) << "the line would wrap";
  }
}

// Names of combining marks, wide characters and flags: each character
// takes the columns a terminal gives it, and a shortened name keeps whole
// clusters, so no mark is parted from its letter nor a flag split in two.
TEST(ProgressLine, NamesFitByTheirColumnsAndAreCutBetweenClusters) {
  const auto down = transferDirection::download;
  struct testCase {
    std::string name;
    int columns;
    std::string want;
  };
  const std::string decomposed = "re\u0301sume\u0301-de\u0301cembre-e\u0301te\u0301.zip";  // 25 columns
  const std::string wide = "\u5831\u544a\u66f8-\u4e8c\u3007\u4e8c\u516d-\u6700\u7d42\u7248.zip";
  const std::string flags = "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EE\U0001F1F9-flags.zip";
  const std::vector<testCase> cases{
      {decomposed, 60, "downloading " + decomposed + "  1.0 MiB / 2.0 MiB  50%"},
      {decomposed, 28, "re\u0301...zip  1.0 MiB / 2.0 MiB"},
      {decomposed, 29, "re\u0301s...zip  1.0 MiB / 2.0 MiB"},
      {decomposed, 32, "re\u0301su...e\u0301.zip  1.0 MiB / 2.0 MiB"},
      {wide, 31, "\u5831\u544a....zip  1.0 MiB / 2.0 MiB"},
      {wide, 34, "\u5831\u544a...\u7248.zip  1.0 MiB / 2.0 MiB"},
      {flags, 30, "\U0001F1EB\U0001F1F7....zip  1.0 MiB / 2.0 MiB"},
      {flags, 34, "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA...gs.zip  1.0 MiB / 2.0 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string line = progressLine({down, c.name, 1 * MiB, 2 * MiB, -1, 0}, c.columns);
    EXPECT_EQ(line, c.want);
    EXPECT_LT(columns(line), c.columns) << "the line would wrap";
  }
}

// Bytes done never read as the total, nor the percentage as 100, before the
// transfer is complete; a time left too long to be an estimate is left out.
TEST(ProgressLine, FiguresAgreeAndClaimNothingTheyDoNotKnow) {
  const auto up = transferDirection::upload;
  const std::int64_t odd = 3 * MiB - 60 * KiB;  // 2.94 MiB
  struct testCase {
    std::string name;
    progressFigures figures;
    std::string want;
  };
  const std::vector<testCase> cases{
      {"a byte short", {up, "a.zip", odd - 1, odd, 1.0 * MiB, 0},
       "uploading a.zip  2.9 MiB / 3.0 MiB  99%  1.0 MiB/s  0s left"},
      {"complete", {up, "a.zip", odd, odd, 1.0 * MiB, 0},
       "uploading a.zip  3.0 MiB / 3.0 MiB  100%  1.0 MiB/s  0s left"},
      {"98%", {up, "a.zip", 3 * MiB - 40 * KiB, 3 * MiB, 1.0 * MiB, 0},
       "uploading a.zip  2.9 MiB / 3.0 MiB  98%  1.0 MiB/s  0s left"},
      {"just under the longest time left", {up, "big.zip", 0, (100 * 3600 - 1) * KiB, 1.0 * KiB, 0},
       "uploading big.zip  0 B / 351.6 MiB  0%  1.0 KiB/s  99h59m left"},
      {"past it", {up, "big.zip", 0, 8 * 1024 * MiB, 10, 0}, "uploading big.zip  0 B / 8.0 GiB  0%  10 B/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progressLine(c.figures, 80), c.want);
  }
}

TEST(ProgressLine, BinaryUnits) {
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KiB"},       {1536, "1.5 KiB"},
      {MiB - 1, "1.0 MiB"}, {48 * MiB, "48.0 MiB"}, {5 * 1024 * MiB, "5.0 GiB"}, {-5, "0 B"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatBinaryBytes(bytes), want) << bytes;
}

TEST(ProgressLine, NamesAreTerminalSafeAndOnOneLine) {
  EXPECT_EQ(progressName("backups/site.zip", true), "site.zip");
  EXPECT_EQ(progressName("/tmp/evil\x1b]0;owned\x07.zip", true), "evil\uFFFD]0;owned\uFFFD.zip");
  EXPECT_EQ(progressName("tab\there\nline.zip", true), "tab?here?line.zip");
  EXPECT_EQ(progressName("r\u00e9sum\u00e9.zip", false), "r?sum?.zip");
  EXPECT_EQ(progressName("bidi\u202Eexe.zip", true), "bidi\uFFFDexe.zip");
}

}  // namespace
}  // namespace corvi::core
