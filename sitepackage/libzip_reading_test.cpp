// libzip's reading held against ours where the two once parted: what the
// fuzz target found stays found.
#include "sitepackage/libzip_reading.h"

#include <gtest/gtest.h>

#include "sitepackage/archive.h"
#include "sitepackage/test_support.h"
#include "sitepackage/zipformat.h"

namespace corvi::sitepackage {
namespace {

using namespace zipformat;
using testing::invalidText;

// A built package whose entry `name` carries `comment` in its central
// record, with the UTF-8 flag in both headers when `flagged`.
std::string withComment(const std::string& name, const std::string& comment, bool flagged) {
  testing::TempDir dir;
  dir.write("pages/index.html", "<h1>Shop</h1>");
  BuildOptions options;
  options.ID = testing::kTestID, options.Publisher = "acme", options.Site = "shop", options.Version = "1.0.0";
  options.License = {"MIT", ""};
  auto built = Build(dir.path(), options);
  EXPECT_TRUE(built.ok()) << built.err().message();
  if (!built.ok()) return "";
  std::string zip = built->Archive;
  const std::size_t end = zip.size() - kEndRecordSize;
  for (std::size_t at = get32(zip, end + 16); at < end;) {
    const std::size_t nameLen = get16(zip, at + 28), extraLen = get16(zip, at + 30);
    const std::size_t next = at + kCentralHeaderSize + nameLen + extraLen + get16(zip, at + 32);
    if (zip.compare(at + kCentralHeaderSize, nameLen, name) == 0) {
      if (flagged) {
        const std::size_t local = get32(zip, at + 42);
        for (const std::size_t flags : {at + 8, local + 6}) zip[flags + 1] = static_cast<char>(zip[flags + 1] | 0x08);
      }
      std::string field;
      put16(field, static_cast<std::uint16_t>(comment.size()));
      zip.replace(at + 32, 2, field);
      zip.insert(next, comment);
      std::string size;
      put32(size, static_cast<std::uint32_t>(get32(zip, end + comment.size() + 12) + comment.size()));
      zip.replace(end + comment.size() + 12, 4, size);
      return zip;
    }
    at = next;
  }
  ADD_FAILURE() << "no entry " << name;
  return zip;
}

// libzip refuses a whole archive whose flagged entry comment holds a
// control character other than tab, carriage return and line feed, or
// bytes that are no UTF-8 sequence by their lead and continuation bits;
// unzip, Python, bsdtar and 7-Zip take it. It opens what only the strict
// reading refuses: overlong forms, surrogates, code points past
// U+10FFFF. We take only the comments that are UTF-8 text.
TEST(LibzipReading, FlaggedEntryComments) {
  struct Case {
    std::string comment;
    bool flagged;
    bool taken;
    bool libzipOpens;
  };
  const Case cases[] = {
      {"", true, true, true},
      {"note", true, true, true},
      {"note\t\r\n", true, true, true},
      {"note \xc3\xa9 \x7f", true, true, true},
      {"note\x01", true, false, false},
      {"note\x1b[1m", true, false, false},
      {"note\xff", true, false, false},
      {"note\xc3", true, false, false},
      {"note\xc0\xaf", true, false, true},          // an overlong "/"
      {"note\xed\xa0\x80", true, false, true},      // a surrogate
      {"note\xf4\x90\x80\x80", true, false, true},  // U+110000
      // Without the flag libzip reads any bytes as CP437.
      {"note\x01\xff", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.comment) + (c.flagged ? ", flagged" : ""));
    for (const std::string name : {"site-package.json", "pages/index.html"}) {
      const std::string zip = withComment(name, c.comment, c.flagged);
      auto got = Parse(zip);
      if (c.taken) {
        EXPECT_TRUE(got.ok()) << got.err().message();
      } else {
        EXPECT_EQ(got.err().message(),
                  invalidText("archive entry cannot be opened: comment flagged as UTF-8 is no UTF-8 text"));
      }
      EXPECT_EQ(testing::libzipDisagreement(zip), "");
      EXPECT_EQ(!testing::libzipReads(zip).empty(), c.libzipOpens);
    }
  }
}

// The fuzz target holds libzip's reading against ours where Parse takes
// the archive, and where it refuses it for another end record: names that
// libzip refuses or cuts short (a flagged name holding 0x01 or 0xFF, a
// name holding NUL) are refused by Parse, and no stop.
TEST(LibzipReading, FuzzCheckSkipsWhatParseRefuses) {
  struct Case {
    char byte;
    bool flagged;
  };
  for (const Case c : {Case{'\x01', true}, Case{'\xff', true}, Case{'\0', false}}) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.byte)));
    std::string zip = withComment("pages/index.html", "", c.flagged);
    // The name's byte after "pages/", in both headers.
    const std::size_t end = zip.size() - kEndRecordSize;
    for (std::size_t at = get32(zip, end + 16); at < end;) {
      const std::size_t nameLen = get16(zip, at + 28);
      if (zip.compare(at + kCentralHeaderSize, nameLen, "pages/index.html") == 0) {
        zip[at + kCentralHeaderSize + 6] = zip[get32(zip, at + 42) + kLocalHeaderSize + 6] = c.byte;
      }
      at += kCentralHeaderSize + nameLen + get16(zip, at + 30) + get16(zip, at + 32);
    }
    EXPECT_EQ(Parse(zip).err().message(), invalidText("unsafe file path"));
    EXPECT_NE(testing::libzipDisagreement(zip), "");  // what the layout alone takes
    EXPECT_EQ(testing::parseAndLibzipDisagree(zip), "");
  }
}

}  // namespace
}  // namespace corvi::sitepackage
