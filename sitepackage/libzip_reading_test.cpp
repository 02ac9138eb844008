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

// libzip refuses a whole archive whose flagged entry comment is not UTF-8
// or holds a control character other than tab, carriage return and line
// feed; unzip, Python, bsdtar and 7-Zip take it. We take only the comments
// both read.
TEST(LibzipReading, FlaggedEntryComments) {
  struct Case {
    std::string comment;
    bool flagged;
    bool taken;
  };
  const Case cases[] = {
      {"", true, true},
      {"note", true, true},
      {"note\t\r\n", true, true},
      {"note \xc3\xa9 \x7f", true, true},
      {"note\x01", true, false},
      {"note\x1b[1m", true, false},
      {"note\xff", true, false},
      {"note\xc3", true, false},
      // Without the flag libzip reads any bytes as CP437.
      {"note\x01\xff", false, true},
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
    }
  }
}

}  // namespace
}  // namespace corvi::sitepackage
