#include "cmd/corvi/core/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvi::core {
namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

// Columns as the meter counts them: two for a character past ASCII.
int columns(const std::string& line) {
  int n = 0;
  for (unsigned char c : line) n += c < 0x80 ? 1 : (c >= 0xC0 ? 2 : 0);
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
      {"pages and bytes", {down, "stdout", 1200 * KiB, -1, 350 * KiB, 3}, 80,
       "downloading stdout  page 3  1.2 MiB  350.0 KiB/s"},
      {"a long name is shortened in its middle, its end kept", {down, longName, 12 * MiB + 512 * KiB, 48 * MiB,
       2.0 * MiB, 0}, 60, "downloading corvane-s...-full.zip  12.5 MiB / 48.0 MiB  26%"},
      {"narrower: the percentage and the direction go before the name gets short", {down, longName,
       12 * MiB + 512 * KiB, 48 * MiB, 2.0 * MiB, 0}, 40, "corvane...full.zip  12.5 MiB / 48.0 MiB"},
      {"narrower still: the name gets shorter", {down, longName, 12 * MiB + 512 * KiB, 48 * MiB, 2.0 * MiB, 0}, 31,
       "cor...zip  12.5 MiB / 48.0 MiB"},
      {"too narrow for a name: figures cut to the width", {down, longName, 12 * MiB + 512 * KiB, 48 * MiB,
       2.0 * MiB, 0}, 12, "12.5 MiB / "},
      {"one column: nothing", {down, "a.zip", 1, 2, 1, 0}, 1, ""},
      {"wide characters count two columns", {down, "\u00e9t\u00e9-\u00e9t\u00e9-\u00e9t\u00e9.zip", 1 * MiB,
       2 * MiB, -1, 0}, 40, "\u00e9t\u00e9-\u00e9...\u00e9t\u00e9.zip  1.0 MiB / 2.0 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = progressLine(c.figures, c.columns);
    EXPECT_EQ(line, c.want);
    EXPECT_LT(columns(line), std::max(c.columns, 1)) << "the line would wrap";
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
