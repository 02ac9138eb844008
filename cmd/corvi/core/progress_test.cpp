#include "cmd/corvi/core/progress.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wchar.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace corvi::core {
namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

// The C library's wcwidth under C.UTF-8, which terminals follow, without
// touching the process's locale; null where that locale is missing.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

int libcColumns(std::int32_t c) {
  const locale_t previous = uselocale(utf8Locale());
  const int n = wcwidth(static_cast<wchar_t>(c));
  uselocale(previous);
  return n;
}

// Columns as a terminal counts them, character by character: the C
// library's count where it has the locale, else ours.
int columns(const std::string& line) {
  int n = 0;
  const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
  for (utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(line.size()); left > 0;) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t size = utf8proc_iterate(at, left, &c);
    if (size <= 0) return -1;
    const int w = utf8Locale() != nullptr ? libcColumns(c) : characterColumns(c);
    if (w < 0) return -1;
    n += w;
    at += size;
    left -= size;
  }
  return n;
}

// Every code point the C library gives a width gets the same from us.
TEST(CharacterColumns, AsTheCLibraryCountsEveryCodePoint) {
  if (utf8Locale() == nullptr) GTEST_SKIP() << "the C.UTF-8 locale is not installed: nothing to compare with";
  int differ = 0;
  std::string shown;
  for (std::int32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const int want = libcColumns(c);
    if (want < 0 || characterColumns(c) == want) continue;  // < 0: no width the C library knows
    if (++differ <= 20) {
      char line[64];
      std::snprintf(line, sizeof line, "U+%04X: %d, the C library %d\n", static_cast<unsigned>(c),
                    characterColumns(c), want);
      shown += line;
    }
  }
  EXPECT_EQ(differ, 0) << shown;
}

// The same without the locale: the classes where utf8proc alone is wrong.
TEST(CharacterColumns, MarksSignsAndWideCharacters) {
  const std::vector<std::pair<std::int32_t, int>> cases{
      {'a', 1},     {0x0301, 0},  // a combining accent
      {0x093E, 1},  {0x09CB, 1},  {0x0BBF, 1},  // Devanagari, Bengali and Tamil vowel signs
      {0x094D, 0},  {0x0E31, 0},  // virama, a Thai vowel above
      {0x0600, 1},  {0x06DD, 1},  {0x110BD, 1},  // signs spanning the numbers after them
      {0x200B, 0},  {0x1160, 0},  {0xD7B0, 0},  // zero width space, Hangul vowels
      {0x4E00, 2},  {0x4DC0, 2},  {0x1F600, 2}, {-1, 1},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(characterColumns(c), want) << std::hex << c;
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

// Names in scripts of spacing marks, virama and marks above and below, at
// every width from 20 to 200 columns and every figure: the line never
// reaches the last column, whole or shortened.
TEST(ProgressLine, NamesOfManyScriptsNeverWrap) {
  const std::vector<std::string> names{
      "\u0935\u093e\u0930\u094d\u0937\u093f\u0915_\u0930\u093f\u092a\u094b\u0930\u094d\u091f_\u0968\u0966\u0968\u096c_"
      "\u092c\u0948\u0915\u0905\u092a_\u0926\u093f\u0938\u0902\u092c\u0930_\u0905\u0902\u0924\u093f\u092e_"
      "\u0938\u0902\u0938\u094d\u0915\u0930\u0923.zip",
      "\u09b8\u09be\u09aa\u09cd\u09a4\u09be\u09b9\u09bf\u0995_\u09aa\u09cd\u09b0\u09a4\u09bf\u09ac\u09c7\u09a6\u09a8_"
      "\u09ac\u09cd\u09af\u09be\u0995\u0986\u09aa_\u09a1\u09bf\u09b8\u09c7\u09ae\u09cd\u09ac\u09b0.zip",
      "\u0bb5\u0bbe\u0bb0\u0bbe\u0ba8\u0bcd\u0ba4\u0bbf\u0bb0_\u0b85\u0bb1\u0bbf\u0b95\u0bcd\u0b95\u0bc8_"
      "\u0b95\u0bbe\u0baa\u0bcd\u0baa\u0bc1\u0baa\u0bcd\u0baa\u0bbf\u0bb0\u0ba4\u0bbf_\u0b9f\u0bbf\u0b9a\u0bae\u0bcd"
      "\u0baa\u0bb0\u0bcd.zip",
      "\u0e23\u0e32\u0e22\u0e07\u0e32\u0e19\u0e1b\u0e23\u0e30\u0e08\u0e33\u0e2a\u0e31\u0e1b\u0e14\u0e32\u0e2b\u0e4c_"
      "\u0e2a\u0e33\u0e23\u0e2d\u0e07\u0e02\u0e49\u0e2d\u0e21\u0e39\u0e25_\u0e18\u0e31\u0e19\u0e27\u0e32\u0e04\u0e21.zip",
      "\u062a\u0642\u0631\u064a\u0631_\u0623\u0633\u0628\u0648\u0639\u064a_\u0600\u0661\u0662_\u0646\u064f\u0633\u0652"
      "\u062e\u0629_\u0627\u062d\u062a\u064a\u0627\u0637\u064a\u0629.zip",
      "\u05d3\u05d5\u05d7_\u05e9\u05d1\u05d5\u05e2\u05d9_\u05d2\u05b4\u05bc\u05d1\u05bc\u05d5\u05bc\u05d9_"
      "\u05d3\u05e6\u05de\u05d1\u05e8_\u05e1\u05d5\u05e4\u05d9.zip",
  };
  const auto down = transferDirection::download;
  for (const auto& name : names) {
    for (int width = 20; width <= 200; ++width) {
      for (const progressFigures& f : {progressFigures{down, name, 5 * MiB + 100 * KiB, 24 * MiB, 1.5 * MiB, 0},
                                       progressFigures{down, name, 3 * KiB, -1, -1, 0}}) {
        const std::string line = progressLine(f, width);
        const int used = columns(line);
        ASSERT_GE(used, 0) << line;
        ASSERT_LT(used, width) << "wraps at " << width << ": " << line;
      }
    }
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

// A descriptor open for a test, closed at the end.
struct openFd {
  int fd;
  ~openFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A script's job in the background starts with SIGINT ignored or reading
// /dev/null; /dev/null under another name is still /dev/null, and another
// device is not it.
TEST(ScriptJob, AnIgnoredInterruptOrInputFromDevNull) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "input", "x");
  ASSERT_EQ(::symlink("/dev/null", (dir / "null").c_str()), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const openFd pipeRead{pipeFds[0]}, pipeWrite{pipeFds[1]};
  const openFd devNull{::open("/dev/null", O_RDONLY)}, linked{::open((dir / "null").c_str(), O_RDONLY)};
  const openFd zero{::open("/dev/zero", O_RDONLY)}, file{::open((dir / "input").c_str(), O_RDONLY)};
  struct testCase {
    std::string name;
    bool interruptIgnored;
    int fd;
    bool want;
  };
  for (const auto& c : std::vector<testCase>{
           {"a pipe", false, pipeRead.fd, false},
           {"a file", false, file.fd, false},
           {"/dev/zero", false, zero.fd, false},
           {"no descriptor", false, -1, false},
           {"/dev/null", false, devNull.fd, true},
           {"/dev/null by a link", false, linked.fd, true},
           {"SIGINT ignored, input a pipe", true, pipeRead.fd, true},
       }) {
    EXPECT_EQ(startedAsScriptJob(c.interruptIgnored, c.fd), c.want) << c.name;
  }
}

// Standard output redirected into a file is named by that file; anything
// else keeps the name given.
TEST(ScriptJob, OpenedFileNames) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "answer.bin", "");
  testsupport::writeFile(dir / "gone.bin", "");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const openFd pipeRead{pipeFds[0]}, pipeWrite{pipeFds[1]};
  const openFd file{::open((dir / "answer.bin").c_str(), O_WRONLY)};
  const openFd gone{::open((dir / "gone.bin").c_str(), O_WRONLY)};
  ASSERT_EQ(::unlink((dir / "gone.bin").c_str()), 0);
  const openFd devNull{::open("/dev/null", O_WRONLY)};
  EXPECT_EQ(openedFileName(file.fd, "stdout"), dir / "answer.bin");
  EXPECT_EQ(progressName(openedFileName(file.fd, "stdout"), true), "answer.bin");
  EXPECT_EQ(openedFileName(gone.fd, "stdout"), "stdout");
  EXPECT_EQ(openedFileName(pipeWrite.fd, "stdout"), "stdout");
  EXPECT_EQ(openedFileName(devNull.fd, "stdout"), "stdout");
  EXPECT_EQ(openedFileName(-1, "stdout"), "stdout");
}

}  // namespace
}  // namespace corvi::core
