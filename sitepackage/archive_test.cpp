#include "sitepackage/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "sitepackage/libzip_reading.h"
#include "sitepackage/test_support.h"
#include "sitepackage/ziplayout.h"
#include "sitepackage/zipio.h"
#include "sitepackage/zipnames.h"
#include "tests/support/sanitizer.h"

namespace corvi::sitepackage {
namespace {

using testing::invalidText;
using testing::libzipDisagreement;
using testing::libzipReads;
using testing::TempDir;
using testing::tooLargeText;

BuildOptions options() {
  BuildOptions o;
  o.ID = std::string(" ") + testing::kTestID + " ";
  o.Publisher = " acme";
  o.Site = "shop ";
  o.Version = " 1.2.0 ";
  o.License = {"MIT", ""};
  return o;
}

void writeSampleProject(const TempDir& dir) {
  dir.write("pages/index.html", "<h1>Hello & welcome</h1>\n");
  dir.write("pages/empty.txt", "");
  dir.write("styles/site.css", std::string(5000, 'x'));
  dir.write("LICENSE.md", "MIT\n");
  dir.write("license", "MIT\n");
  // Left out silently:
  dir.write(".env", "SECRET=1");
  dir.write("README.md", "readme");
  dir.write("docs/guide.md", "guide");
  dir.write("pages/tmp", "a file named like a forbidden segment");
  dir.write("pages/caf\xe9.html", "a name that is no UTF-8");
  // Not entered at any depth:
  dir.write("pages/Node_Modules/x.js", "x");
  dir.write(".git/config", "x");
  dir.write("pages/.hidden/x.html", "x");
  dir.write(".corvi/site-package.json", "{}");
}

std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le32(const std::string& b, std::size_t at) { return le16(b, at) | std::uint32_t(le16(b, at + 2)) << 16; }

struct CentralEntry {
  std::string name;
  std::uint16_t madeBy, method, time, date, extraLen, commentLen;
  std::uint32_t crc, external, localOffset;
};

// Reads the central directory by hand, so the layout is checked without
// trusting the library that wrote it.
std::vector<CentralEntry> centralDirectory(const std::string& zip) {
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(le32(zip, end), 0x06054b50u);
  EXPECT_EQ(le16(zip, end + 20), 0) << "archive comment";
  std::vector<CentralEntry> out;
  std::size_t at = le32(zip, end + 16);
  for (int i = 0; i < le16(zip, end + 10); ++i) {
    EXPECT_EQ(le32(zip, at), 0x02014b50u);
    CentralEntry e;
    e.madeBy = le16(zip, at + 4);
    e.method = le16(zip, at + 10);
    e.time = le16(zip, at + 12);
    e.date = le16(zip, at + 14);
    e.crc = le32(zip, at + 16);
    const std::uint16_t nameLen = le16(zip, at + 28);
    e.extraLen = le16(zip, at + 30);
    e.commentLen = le16(zip, at + 32);
    e.external = le32(zip, at + 38);
    e.localOffset = le32(zip, at + 42);
    e.name = zip.substr(at + 46, nameLen);
    out.push_back(e);
    at += 46 + nameLen + e.extraLen + e.commentLen;
  }
  return out;
}

TEST(Build, DeterministicArchiveLayout) {
  TempDir dir;
  writeSampleProject(dir);
  auto first = Build(dir.path(), options());
  ASSERT_TRUE(first.ok()) << first.err().message();

  const Manifest& m = first->Manifest;
  EXPECT_EQ(m.SchemaVersion, "site-package-v1");
  EXPECT_EQ(m.ID, testing::kTestID);
  EXPECT_EQ(m.Coordinate(), "acme/shop");
  EXPECT_EQ(m.Version, "1.2.0");
  EXPECT_TRUE(m.RequiredCapabilities.empty());
  std::vector<std::string> paths;
  for (const auto& f : m.Files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"LICENSE.md", "license", "pages/empty.txt", "pages/index.html",
                                             "styles/site.css"}));
  EXPECT_EQ(m.Files[2].SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const auto entries = centralDirectory(first->Archive);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].name, "site-package.json");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i > 0) {
      EXPECT_EQ(e.name, paths[i - 1]);
    }
    EXPECT_EQ(e.method, 8) << e.name;  // Deflate
    EXPECT_EQ(e.time, 0) << e.name;
    EXPECT_EQ(e.date, 0) << e.name;
    EXPECT_EQ(e.extraLen, 0) << e.name;
    EXPECT_EQ(e.commentLen, 0) << e.name;
    EXPECT_EQ(e.madeBy >> 8, 3) << e.name;  // Unix
    EXPECT_EQ(e.external >> 16, 0100644u) << e.name;
    const std::size_t local = e.localOffset;
    EXPECT_EQ(le32(first->Archive, local), 0x04034b50u);
    EXPECT_EQ(le16(first->Archive, local + 10), 0) << e.name;
    EXPECT_EQ(le16(first->Archive, local + 12), 0) << e.name;
    EXPECT_EQ(le16(first->Archive, local + 28), 0) << e.name;
  }

  // The manifest entry is the encoded manifest, ending in one line feed.
  auto parsed = Parse(first->Archive);
  ASSERT_TRUE(parsed.ok()) << parsed.err().message();
  EXPECT_EQ(parsed->Manifest, m);
  EXPECT_EQ(parsed->Files, first->Files);
  auto reader = zipArchiveReader::open(first->Archive);
  ASSERT_TRUE(reader.ok());
  auto manifestText = readZipEntry(**reader, (*reader)->entries()[0], kMaxFileBytes);
  ASSERT_TRUE(manifestText.ok());
  EXPECT_EQ(*manifestText, encodeManifest(m));
  EXPECT_EQ(manifestText->substr(manifestText->size() - 2), "}\n");

  auto second = Build(dir.path(), options());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Archive, first->Archive);

  // New modification times change nothing.
  for (const auto& p : paths) {
    const struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(dir.join(p).c_str(), times), 0);
  }
  auto third = Build(dir.path(), options());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->Archive, first->Archive);
}

// A project covering what the deflate streams and headers depend on: empty,
// one-byte and multi-block files, incompressible bytes, a name outside
// ASCII and deep paths.
void writeGoldenProject(const TempDir& dir) {
  std::uint32_t state = 2463534242u;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  std::string noise(70000, '\0');
  for (char& c : noise) c = static_cast<char>(next() & 0xff);
  const char* const words[] = {"<div>", "</div>", "price", "cart", "{{ title }}", "margin: 0;", "\n", "shop"};
  std::string text;
  while (text.size() < 300000) text += words[next() % 8], text += ' ';
  dir.write("pages/index.html", "<h1>Hello & welcome</h1>\n");
  dir.write("pages/empty.txt", "");
  dir.write("pages/one.txt", "1");
  dir.write("pages/caf\xc3\xa9.html", "<p>caf\xc3\xa9</p>\n");
  dir.write("styles/site.css", text);
  dir.write("public/noise.bin", noise);
  dir.write("public/a/b/c/d/deep.svg", "<svg/>");
  dir.write("scripts/mixed.js", text.substr(0, 40000) + noise.substr(0, 20000) + text.substr(0, 40000));
  dir.write("LICENSE.md", "MIT\n");
}

std::string testdataFile(const std::string& name) {
  auto data = base::readFile(std::string(CORVI_SITEPACKAGE_TESTDATA) + "/" + name);
  EXPECT_TRUE(data.ok()) << name;
  return data.ok() ? *data : std::string();
}

// golden.zip was written by the earlier libzip-based writer: the archive
// must not change by a byte, however many threads deflate it and whether
// or not the file bytes are kept.
TEST(Build, GoldenArchiveForAnyThreadCount) {
  TempDir dir;
  writeGoldenProject(dir);
  const std::string golden = testdataFile("golden.zip");
  ASSERT_FALSE(golden.empty());
  struct Case {
    unsigned threads;
    bool archiveOnly;
  };
  const Case cases[] = {{1, false}, {2, false}, {8, false}, {0, false}, {16, false}, {1, true}, {8, true}};
  std::string first;
  for (const Case& c : cases) {
    BuildOptions o = options();
    o.Threads = c.threads;
    o.ArchiveOnly = c.archiveOnly;
    auto pkg = Build(dir.path(), o);
    ASSERT_TRUE(pkg.ok()) << c.threads << ": " << pkg.err().message();
    if (first.empty()) first = pkg->Archive;
    EXPECT_TRUE(pkg->Archive == first) << c.threads << " threads differ from 1";
    EXPECT_EQ(pkg->Archive.size(), golden.size()) << c.threads;
    EXPECT_TRUE(pkg->Archive == golden) << c.threads << " threads differ from the golden archive";
    EXPECT_EQ(pkg->Files.empty(), c.archiveOnly) << c.threads;
    EXPECT_EQ(pkg->Manifest.Files.size(), 9u) << c.threads;
  }
}

// Far more entries than the workers may run ahead of the writing thread.
TEST(Build, ManyEntriesAnyThreadCount) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) {
    const auto size = static_cast<std::size_t>(i * 37 % 5000);
    dir.write("pages/p" + std::to_string(i) + ".html", std::string(size, static_cast<char>('a' + i % 26)));
  }
  std::string first;
  for (unsigned threads : {1u, 3u, 8u}) {
    BuildOptions o = options();
    o.Threads = threads;
    auto pkg = Build(dir.path(), o);
    ASSERT_TRUE(pkg.ok()) << threads << ": " << pkg.err().message();
    if (first.empty()) first = pkg->Archive;
    EXPECT_TRUE(pkg->Archive == first) << threads;
    auto parsed = Parse(pkg->Archive);
    ASSERT_TRUE(parsed.ok()) << threads << ": " << parsed.err().message();
    EXPECT_EQ(parsed->Files, pkg->Files) << threads;
  }
}

TEST(Build, Capabilities) {
  TempDir dir;
  dir.write("pages/index.html", "x");
  BuildOptions o = options();
  o.RequiredCapabilities = {"b", "a"};
  auto pkg = Build(dir.path(), o);
  ASSERT_TRUE(pkg.ok()) << pkg.err().message();
  EXPECT_EQ(pkg->Manifest.RequiredCapabilities, (std::vector<std::string>{"a", "b"}));
  o.RequiredCapabilities = {"a", "b", "a"};
  EXPECT_EQ(Build(dir.path(), o).err().message(), invalidText("requiredCapabilities must be sorted and unique"));
}

// A theme with no source files, and a document whose body is composed.
const char* const kComponents = R"([
  {"key": "invoice", "kind": "document", "label": "Invoice",
   "document": {"documentType": "invoice", "locale": "de", "htmlFile": "theme-components/invoice.html",
                "fragments": ["theme-components/legal.html"]}},
  {"key": "light", "kind": "theme", "label": "Light", "targetSlot": "mail",
   "theme": {"status": "active", "name": "Light", "colorPrimary": "#000", "colorAccent": "#111",
             "colorText": "#222", "colorBackground": "#fff"}}
])";

TEST(Build, CatalogForms) {
  struct Case {
    std::string catalog;
    std::string schema;
    std::vector<std::string> capabilities;
  };
  const Case cases[] = {
      {kComponents, "site-package-v2", {"a", "sitepackage.components.v2", "z"}},
      {std::string("{\"components\": ") + kComponents + "}", "site-package-v3",
       {"a", "sitepackage.theme-components.v3", "z"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("pages/index.html", "x");
    dir.write("theme-components/components.json", c.catalog);
    dir.write("theme-components/invoice.html", "<h1>Invoice</h1>");
    dir.write("theme-components/legal.html", "<p>Legal</p>");
    BuildOptions o = options();
    o.RequiredCapabilities = {"z", "a"};
    auto pkg = Build(dir.path(), o);
    ASSERT_TRUE(pkg.ok()) << c.schema << ": " << pkg.err().message();
    EXPECT_EQ(pkg->Manifest.SchemaVersion, c.schema);
    EXPECT_EQ(pkg->Manifest.RequiredCapabilities, c.capabilities);
    EXPECT_EQ(pkg->Files["theme-components/invoice.html"], "<h1>Invoice</h1>\n<p>Legal</p>");
    EXPECT_EQ(pkg->Files["theme-components/legal.html"], "<p>Legal</p>");
    EXPECT_EQ(pkg->Files["theme-components/components.json"].find("fragments"), std::string::npos);
    auto parsed = Parse(pkg->Archive);
    ASSERT_TRUE(parsed.ok()) << c.schema << ": " << parsed.err().message();
    EXPECT_EQ(parsed->Files, pkg->Files);
  }
}

struct BuildCase {
  std::string name;
  std::function<void(const TempDir&, BuildOptions&)> setup;
  std::string message;
};

TEST(Build, Refusals) {
  const BuildCase cases[] = {
      {"nothing packageable", [](const TempDir& d, BuildOptions&) { d.write("README.md", "x"); },
       invalidText("files must not be empty")},
      {"symlink", [](const TempDir& d, BuildOptions&) {
         d.write("pages/a.html", "x");
         ASSERT_EQ(::symlink("a.html", d.join("pages/b.html").c_str()), 0);
       }, invalidText("project contains non-regular file")},
      {"symlink in dropped directory", [](const TempDir& d, BuildOptions&) {
         d.write("pages/a.html", "x");
         d.write("docs/x", "x");
         ASSERT_EQ(::symlink("/etc", d.join("docs/etc").c_str()), 0);
       }, invalidText("project contains non-regular file")},
      {"fifo", [](const TempDir& d, BuildOptions&) {
         d.write("pages/a.html", "x");
         ASSERT_EQ(::mkfifo(d.join("pages/p").c_str(), 0600), 0);
       }, invalidText("project contains non-regular file")},
      {"file at limit", [](const TempDir& d, BuildOptions&) {
         d.write("public/big.bin", std::string(10'485'760, 'a'));
       }, ""},
      {"file over limit", [](const TempDir& d, BuildOptions&) {
         d.write("public/big.bin", std::string(10'485'761, 'a'));
       }, tooLargeText("file exceeds limit")},
      {"theme components without catalog", [](const TempDir& d, BuildOptions&) {
         d.write("pages/a.html", "x");
         d.write("theme-components/logo.svg", "<svg/>");
       }, invalidText("unsupported source directory")},
      {"empty catalog", [](const TempDir& d, BuildOptions&) {
         d.write("pages/a.html", "x");
         d.write("theme-components/components.json", "[]");
       }, invalidText("component count must be between 1 and 500")},
      {"catalog read before the schema is chosen", [](const TempDir& d, BuildOptions&) {
         d.write("pages/a.html", "x");
         d.write("theme-components/components.json", "{} {}");
       }, invalidText("trailing component catalog data")},
      {"lock without package.json", [](const TempDir& d, BuildOptions&) {
         d.write("pages/a.html", "x");
         d.write("corvane-site-dependencies.lock.json", "{}");
       }, invalidText("dependency lock requires package.json")},
      {"bad version", [](const TempDir& d, BuildOptions& o) {
         d.write("pages/a.html", "x");
         o.Version = "1.0";
       }, invalidText("version must be semantic versioning")},
      {"additional component outside", [](const TempDir& d, BuildOptions& o) {
         d.write("pages/a.html", "x");
         o.AdditionalComponents["public/x.svg"] = "x";
       }, invalidText("invalid additional component path")},
      {"additional component first in path order", [](const TempDir& d, BuildOptions& o) {
         d.write("pages/a.html", "x");
         d.write("public/dup.svg", "x");
         o.AdditionalComponents["theme-components/z.svg"] = std::string(10'485'761, 'a');
         o.AdditionalComponents["theme-components/.bad"] = "x";
       }, invalidText("invalid additional component path")},
      {"additional component duplicates a project file", [](const TempDir& d, BuildOptions& o) {
         d.write("pages/a.html", "x");
         d.write("theme-components/x.svg", "x");
         o.AdditionalComponents["theme-components/x.svg"] = "y";
       }, invalidText("duplicate additional component path")},
      {"5001 files", [](const TempDir& d, BuildOptions&) {
         for (int i = 0; i < 5001; ++i) d.write("pages/f" + std::to_string(i), "");
       }, tooLargeText("project exceeds limit")},
      // Paths that a case-insensitive file system folds to one: the build
      // refuses what validate would.
      {"final sigma beside capital sigma", [](const TempDir& d, BuildOptions&) {
         d.write("pages/\xcf\x82.html", "1");
         d.write("pages/\xce\xa3.html", "2");
       }, invalidText("case-colliding file paths")},
      {"a file beside a directory of another case", [](const TempDir& d, BuildOptions&) {
         d.write("pages/d", "1");
         d.write("pages/D/y.html", "2");
       }, invalidText("case-colliding file paths")},
      {"long s beside s", [](const TempDir& d, BuildOptions&) {
         d.write("pages/\xc5\xbf.html", "1");
         d.write("pages/s.html", "2");
       }, invalidText("case-colliding file paths")},
      {"sharp s beside SS and a ligature beside fi", [](const TempDir& d, BuildOptions&) {
         d.write("pages/\xc3\x9f.html", "1");
         d.write("pages/SS.html", "2");
         d.write("pages/\xef\xac\x81.html", "3");
         d.write("pages/fi.html", "4");
       }, ""},
      {"additional component too large", [](const TempDir& d, BuildOptions& o) {
         d.write("pages/a.html", "x");
         o.AdditionalComponents["theme-components/z.svg"] = std::string(10'485'761, 'a');
       }, tooLargeText("component source exceeds limit")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    BuildOptions o = options();
    c.setup(dir, o);
    auto got = Build(dir.path(), o);
    if (c.message.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.err().message();
    } else {
      EXPECT_EQ(got.err().message(), c.message) << c.name;
    }
  }
}

TEST(Build, RootMustBeDirectory) {
  TempDir dir;
  dir.write("file", "x");
  for (const std::string& root : {dir.join("file"), dir.join("missing")}) {
    auto got = Build(root, options());
    EXPECT_EQ(got.err().message(), invalidText("project root is not a directory")) << root;
  }
}

TEST(Build, RelativeRoot) {
  TempDir dir;
  dir.write("proj/pages/a.html", "x");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto got = Build("proj", options());
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(got->Files.size(), 1u);
}

// A directory its owner may read but not search ("chmod 644" on a tree) is
// walked past when empty, as before the walk climbed back through "..".
// Root searches any directory, so the check runs as another user.
TEST(Build, EmptyDirectoryWithoutSearchPermission) {
  TempDir dir;
  dir.write("pages/a.html", "x");
  ASSERT_FALSE(base::mkdirAll(dir.join("pages/empty"), 0755));
  ASSERT_EQ(::chmod(dir.join("pages/empty").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto walk = [&dir]() -> std::string {
    auto got = Build(dir.path(), options());
    if (!got.ok()) return got.err().message();
    return got->Files.size() == 1 ? "" : "files: " + std::to_string(got->Files.size());
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(walk(), "");
    return;
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    const std::string got = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? walk() : "cannot become nobody";
    ::_exit(::write(out[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "");
}

// ---- Parse ----

// Writes an archive entry by entry with full control over modes.
struct RawEntry {
  std::string name;
  std::string data;
  std::uint32_t unixMode = 0100644;
};

std::string rawZip(const std::vector<RawEntry>& entries) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  for (const auto& e : entries) {
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, e.unixMode << 16);
  }
  EXPECT_EQ(zip_close(za), 0);
  zip_source_open(out);
  zip_stat_t st;
  zip_source_stat(out, &st);
  std::string bytes(st.size, '\0');
  zip_source_read(out, bytes.data(), st.size);
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&ze);
  return bytes;
}

Manifest manifestFor(const FileSet& files) {
  Manifest m;
  m.SchemaVersion = "site-package-v1";
  m.Type = "sitePackage";
  m.ID = testing::kTestID;
  m.Publisher = "acme";
  m.Site = "shop";
  m.Version = "1.0.0";
  m.APIMajor = "v1";
  m.VaruvavavavivContractVersion = 2;
  m.License = {"MIT", ""};
  for (const auto& [p, d] : files) m.Files.push_back({p, static_cast<std::int64_t>(d.size()), digestBytes(d).value()});
  return m;
}

const FileSet kFiles{{"pages/a.html", "alpha"}, {"pages/b.html", "beta"}};

std::vector<RawEntry> entriesFor(const std::string& manifestText, const FileSet& files) {
  std::vector<RawEntry> out{{"site-package.json", manifestText}};
  for (const auto& [p, d] : files) out.push_back({p, d});
  return out;
}

// The archive with the CRC of entry `name` changed in both headers.
std::string damageCRC(std::string zip, const std::string& name) {
  for (const auto& e : centralDirectory(zip)) {
    if (e.name != name) continue;
    const std::uint32_t bad = e.crc ^ 0x1u;
    const std::size_t end = zip.size() - 22;
    std::size_t at = le32(zip, end + 16);
    while (zip.substr(at + 46, name.size()) != name) at += 46 + le16(zip, at + 28);
    for (std::size_t off : {at + 16, std::size_t(e.localOffset) + 14}) {
      for (int i = 0; i < 4; ++i) zip[off + i] = static_cast<char>((bad >> (8 * i)) & 0xff);
    }
  }
  return zip;
}

// The archive with entry `name` recorded under another compression method
// in both headers.
std::string withMethod(std::string zip, const std::string& name, std::uint16_t method) {
  const std::size_t end = zip.size() - 22;
  std::size_t at = le32(zip, end + 16);
  for (const auto& e : centralDirectory(zip)) {
    if (e.name == name) {
      for (std::size_t off : {at + 10, std::size_t(e.localOffset) + 8}) {
        zip[off] = static_cast<char>(method & 0xff);
        zip[off + 1] = static_cast<char>(method >> 8);
      }
    }
    at += 46 + e.name.size() + e.extraLen + e.commentLen;
  }
  return zip;
}

// An archive written byte by byte, for what libzip will not write: one name
// twice, any host and attributes, local headers that disagree with the
// directory, records that share local bytes, extra fields, bytes behind a
// deflate stream.
struct CraftedEntry {
  std::string name;
  std::string data = {};
  std::uint8_t host = 3;  // Unix
  std::uint32_t attributes = 0100644u << 16;
  std::string localName = {};   // empty: the name
  int sharesLocalOf = -1;       // an earlier entry whose local record this one points at
  bool descriptor = false;      // sizes and CRC after the data, zero in the header
  std::string before = {};      // bytes no record lists, ahead of this one's local record
  std::uint16_t method = 0;     // 0 stored, 8 deflated
  std::optional<std::string> raw = {};  // the bytes as stored; default: data, deflated for method 8
  std::string localExtra = {}, centralExtra = {};
  std::uint16_t localFlags = 0, centralFlags = 0;  // added to one header only
  bool wideDescriptor = false;  // sizes in the descriptor 64 bits wide
  bool descriptorSignature = true;
  std::uint16_t versionNeeded = 20;  // in both headers
  std::optional<std::uint16_t> localVersionNeeded = {};  // where not versionNeeded
  std::optional<std::uint32_t> localModified = {};  // the local MS-DOS time and date, where not zero
  std::optional<std::uint32_t> centralModified = {};  // the central ones, where not zero
  std::optional<std::uint32_t> centralSize = {};  // the central size field, where not the data's
  std::uint8_t version = 20;  // of "version made by"
  // The local header's sizes, where not those of the bytes (or zero
  // before a descriptor): all ones defer to a zip64 field.
  std::optional<std::uint32_t> localCompressed = {}, localSize = {};
  std::string comment = {};  // of the central record
};

std::uint32_t crc32Of(std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string rawDeflate(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void put16(std::string& b, std::size_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& b, std::size_t v) {
  put16(b, v & 0xffff);
  put16(b, (v >> 16) & 0xffff);
}
void put64(std::string& b, std::uint64_t v) {
  put32(b, v & 0xffffffffu);
  put32(b, v >> 32);
}

// `base`: where the archive will stand in a larger file.
std::string craftZip(const std::vector<CraftedEntry>& entries, const std::string& comment = "", std::size_t base = 0) {
  std::string out, central;
  std::vector<std::size_t> offsets;
  for (const CraftedEntry& e : entries) {
    const std::uint32_t crc = crc32Of(e.data);
    const std::string raw = e.raw ? *e.raw : e.method == 8 ? rawDeflate(e.data) : e.data;
    const std::uint16_t flags = (e.descriptor ? 8 : 0);
    out += e.before;
    if (e.sharesLocalOf >= 0) {
      offsets.push_back(offsets[static_cast<std::size_t>(e.sharesLocalOf)]);
    } else {
      offsets.push_back(base + out.size());
      const std::string& local = e.localName.empty() ? e.name : e.localName;
      put32(out, 0x04034b50);
      put16(out, e.localVersionNeeded.value_or(e.versionNeeded));
      put16(out, flags | e.localFlags);
      put16(out, e.method);
      put32(out, e.localModified.value_or(0));  // time and date
      put32(out, e.descriptor ? 0 : crc);
      put32(out, e.localCompressed.value_or(e.descriptor ? 0 : raw.size()));
      put32(out, e.localSize.value_or(e.descriptor ? 0 : e.data.size()));
      put16(out, local.size());
      put16(out, e.localExtra.size());
      out += local + e.localExtra + raw;
      if (e.descriptor) {
        if (e.descriptorSignature) put32(out, 0x08074b50);
        put32(out, crc);
        if (e.wideDescriptor) {
          put64(out, raw.size());
          put64(out, e.data.size());
        } else {
          put32(out, raw.size());
          put32(out, e.data.size());
        }
      }
    }
    put32(central, 0x02014b50);
    put16(central, std::size_t(e.host) << 8 | e.version);
    put16(central, e.versionNeeded);
    put16(central, flags | e.centralFlags);
    put16(central, e.method);
    put32(central, e.centralModified.value_or(0));  // time and date
    put32(central, crc);
    put32(central, raw.size());
    put32(central, e.centralSize.value_or(e.data.size()));
    put16(central, e.name.size());
    put16(central, e.centralExtra.size());
    put16(central, e.comment.size());
    put32(central, 0);  // disk and internal attributes
    put32(central, e.attributes);
    put32(central, offsets.back());
    central += e.name + e.centralExtra + e.comment;
  }
  const std::size_t cdOffset = base + out.size();
  out += central;
  put32(out, 0x06054b50);
  put32(out, 0);
  put16(out, entries.size());
  put16(out, entries.size());
  put32(out, central.size());
  put32(out, cdOffset);
  put16(out, comment.size());
  return out + comment;
}

// An extra-field block.
std::string extraBlock(std::uint16_t id, const std::string& payload) {
  std::string b;
  put16(b, id);
  put16(b, payload.size());
  return b + payload;
}

// An Info-ZIP Unicode Path block naming `path` for the header name `name`.
std::string unicodePath(const std::string& name, const std::string& path) {
  std::string payload(1, '\1');
  put32(payload, crc32Of(name));
  return extraBlock(0x7075, payload + path);
}

// The local records of an archive: what a streaming extractor reads.
std::string localRecords(const std::string& zip) { return zip.substr(0, zip.find("PK\x01\x02")); }

// What `validate` calls valid must be what every extractor makes of the
// archive, whichever of the directory, the local headers, the attributes,
// the extra fields and the end records it believes, reading from a file or
// streaming.
TEST(Parse, ArchivesExtractorsReadDifferentlyAreRefused) {
  const std::string manifest = encodeManifest(manifestFor(kFiles));
  const auto declared = [&manifest] {
    return std::vector<CraftedEntry>{{"site-package.json", manifest}, {"pages/a.html", "alpha"}, {"pages/b.html", "beta"}};
  };
  const auto with = [&declared](std::function<void(std::vector<CraftedEntry>&)> change) {
    std::vector<CraftedEntry> entries = declared();
    change(entries);
    return craftZip(entries);
  };
  constexpr std::uint32_t kDOSDirectory = 0x10;
  constexpr std::uint16_t kUTF8 = 0x800;
  const FileSet kTwins{{"pages/a.html", "alpha"}, {"pages/b.html", "alpha"}};
  std::vector<CraftedEntry> manyDirectories = declared();
  for (int i = 0; i < 5002; ++i) manyDirectories.push_back({"pages/d" + std::to_string(i) + "/", "", 3, 040755u << 16});
  // A stored local record of its own, for a streaming extractor to find.
  const std::string evil = localRecords(craftZip({{"pages/evil.html", "<script>steal()</script>"}}));
  // A streaming extractor ends stored data at the first descriptor
  // signature: "beta" here, then a local record of its own.
  std::string beta = "beta";
  put32(beta, 0x08074b50);
  put32(beta, crc32Of("beta"));
  put32(beta, 4);
  put32(beta, 4);
  const std::string descriptorThenEvil = beta.substr(4) + evil;
  beta += evil;
  const FileSet kSmuggled{{"pages/a.html", "alpha"}, {"public/b.bin", beta}};
  std::vector<CraftedEntry> descriptorInData{
      {"site-package.json", encodeManifest(manifestFor(kSmuggled))}, {"pages/a.html", "alpha"}, {"public/b.bin", beta}};
  descriptorInData[2].descriptor = true;
  // A second archive in the end record's comment, where extractors that
  // take the last end record look.
  const std::string real = craftZip(declared());
  const std::string hidden = craftZip({{"pages/.htaccess", "deny from all"}}, "", real.size());
  const std::string hiddenCommented = craftZip({{"pages/.htaccess", "deny from all"}}, "12345", real.size());
  // 5,000 files, each in a directory of its own, with every directory
  // entry, as `zip -r` packs them: at both bounds.
  FileSet manyFiles;
  std::vector<CraftedEntry> filesAndDirectories{{"pages/", "", 3, 040755u << 16}};
  for (int i = 0; i < 5000; ++i) {
    const std::string dir = "pages/d" + std::to_string(i) + "/";
    manyFiles[dir + "x.html"] = std::to_string(i);
    filesAndDirectories.push_back({dir, "", 3, 040755u << 16});
    filesAndDirectories.push_back({dir + "x.html", std::to_string(i)});
  }
  filesAndDirectories.insert(filesAndDirectories.begin(), {"site-package.json", encodeManifest(manifestFor(manyFiles))});
  std::string zip64Extra;  // sizes left to the descriptor, as Python streams with force_zip64
  put64(zip64Extra, 0);
  put64(zip64Extra, 0);
  zip64Extra = extraBlock(0x0001, zip64Extra);
  const auto zip64Streamed = [&zip64Extra](CraftedEntry& x) {
    x.method = 8, x.descriptor = true, x.localExtra = zip64Extra;
    x.localCompressed = x.localSize = 0xffffffffu;
  };

  struct Case {
    std::string name;
    std::string archive;
    std::string message;  // empty: accepted
    FileSet files = kFiles;  // when accepted
  };
  const Case cases[] = {
      {"well-formed", craftZip(declared()), ""},
      {"directory entries of every kind",
       with([](auto& e) {
         e.push_back({"pages/", "", 3, 040755u << 16});
         e.push_back({"public/", "", 0, kDOSDirectory});               // an MS-DOS host
         e.push_back({"styles/", "", 3, 0});
         e.push_back({.name = "scripts/", .attributes = 0, .method = 8});  // the empty deflate stream
       }),
       ""},
      {"data descriptors", with([](auto& e) { e[1].descriptor = e[2].descriptor = true; }), ""},
      {"deflated, with 64-bit descriptors after a local zip64 field",
       with([&zip64Streamed](auto& e) {
         for (auto* x : {&e[0], &e[2]}) {
           zip64Streamed(*x);
           x->wideDescriptor = true;
         }
       }),
       ""},
      {"zero padding after the end record", real + std::string(10240 - real.size() % 10240, '\0'), ""},
      {"5,000 files with their directory entries", craftZip(filesAndDirectories), "", manyFiles},
      {"DOS-bit shadow",
       with([](auto& e) { e.push_back({"pages/a.html", "<script>steal()</script>", 0, kDOSDirectory}); }),
       invalidText("archive contains non-regular entry")},
      {"Unix directory mode with data",
       with([](auto& e) { e.push_back({"pages/c.html", "x", 3, 040755u << 16}); }),
       invalidText("archive contains non-regular entry")},
      {"directory name with data", with([](auto& e) { e.push_back({"pages/c/", "x"}); }),
       invalidText("unsafe file path")},
      {"traversal directory", with([](auto& e) { e.push_back({"../../evil/", "", 3, 040755u << 16}); }),
       invalidText("hidden or unsafe file path")},
      {"absolute directory", with([](auto& e) { e.push_back({"/etc/evil/", "", 0, kDOSDirectory}); }),
       invalidText("unsafe file path")},
      {"directory outside the source folders", with([](auto& e) { e.push_back({"docs/", "", 3, 040755u << 16}); }),
       invalidText("unsupported source directory")},
      {"directory colliding with a file",
       with([](auto& e) { e.push_back({"pages/A.html/", "", 3, 040755u << 16}); }),
       invalidText("duplicate or case-colliding archive entry")},
      {"symbolic link from a BeOS host", with([](auto& e) { e[2].host = 16, e[2].attributes = 0120777u << 16; }),
       invalidText("archive contains non-regular entry")},
      {"FIFO from an MS-DOS host", with([](auto& e) { e[2].host = 0, e[2].attributes = 010644u << 16; }),
       invalidText("archive contains non-regular entry")},
      {"local-name mismatch", with([](auto& e) { e[1].localName = "../../../../x/PWNED_local.html"; }),
       invalidText("archive entry does not match its local header")},
      {"shared local data",
       craftZip({{"site-package.json", encodeManifest(manifestFor(kTwins))},
                 {"pages/a.html", "alpha"},
                 {"pages/b.html", "alpha", 3, 0100644u << 16, "", 1}}),
       invalidText("archive entries overlap")},
      {"local record no entry lists", with([&evil](auto& e) { e[2].before = evil; }),
       invalidText("archive holds data outside its entries")},
      {"directory entries counted nowhere", craftZip(manyDirectories), ""},
      {"stored data holding a data descriptor", craftZip(descriptorInData), invalidText("archive entry does not match its local header")},
      {"an archive after the end record", craftZip(declared(), hidden + "12345"),
       invalidText("archive holds data after the end record")},
      {"an end record in the end record's comment", craftZip(declared(), hiddenCommented),
       invalidText("archive holds more than one end record")},
      {"other bytes after the end record", real + std::string(100, '\0') + "x",
       invalidText("archive holds data after the end record")},
      {"Unicode Path in the local header only",
       with([](auto& e) { e[2].localExtra = unicodePath("pages/b.html", "pages/.htaccess"); }),
       invalidText("archive entry does not match its local header")},
      {"Unicode Path with a stale CRC in the directory",
       with([](auto& e) { e[2].centralExtra = unicodePath("pages/x.html", "pages/.htaccess"); }),
       invalidText("archive is not a zip")},
      {"a record behind a file's deflate stream",
       with([&descriptorThenEvil](auto& e) {
         e[2].method = 8, e[2].descriptor = true, e[2].raw = rawDeflate("beta") + descriptorThenEvil;
       }),
       invalidText("archive entry cannot be read")},
      {"a record behind a directory's deflate stream",
       with([&evil](auto& e) { e.push_back({.name = "pages/", .method = 8, .raw = rawDeflate("") + evil}); }),
       invalidText("directory entry holds data")},
      {"a stored directory holding bytes", with([&evil](auto& e) { e.push_back({.name = "pages/", .raw = evil}); }),
       invalidText("directory entry holds data")},
      {"NFC and NFD spellings of one name",
       with([kUTF8](auto& e) {
         e.push_back({.name = "pages/\xc3\xa9.html", .data = "1", .localFlags = kUTF8, .centralFlags = kUTF8});
         e.push_back({.name = "pages/e\xcc\x81.html", .data = "2", .localFlags = kUTF8, .centralFlags = kUTF8});
       }),
       invalidText("duplicate or case-colliding archive entry")},
      {"UTF-8 flag in the local header only", with([kUTF8](auto& e) { e[2].localFlags = kUTF8; }),
       invalidText("archive entry does not match its local header")},
      {"UTF-8 flag in the directory only", with([kUTF8](auto& e) { e[2].centralFlags = kUTF8; }),
       invalidText("archive entry does not match its local header")},
      {"a file that is another file's directory",
       with([](auto& e) { e.push_back({"pages/A.html/x.html", "x"}); }),
       invalidText("archive file is also a directory")},
      {"32-bit descriptor after a local zip64 field",
       with([&zip64Streamed](auto& e) { zip64Streamed(e[2]); }),
       invalidText("archive entry does not match its local header")},
      {"64-bit descriptor without a local zip64 field",
       with([](auto& e) { e[2].method = 8, e[2].descriptor = e[2].wideDescriptor = true; }),
       invalidText("archive entry does not match its local header")},
      {"local extra block longer than its field",
       with([](auto& e) { e[2].localExtra = extraBlock(0x5455, std::string(5, '\1')).substr(0, 7); }),
       invalidText("archive entry does not match its local header")},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.archive);
    if (c.message.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.err().message();
      if (got.ok()) {
        EXPECT_EQ(got->Files, c.files) << c.name;
      }
      EXPECT_EQ(libzipDisagreement(c.archive), "") << c.name;
    } else {
      EXPECT_EQ(got.err().message(), c.message) << c.name;
    }
  }
}

// Four bytes that, appended to `data`, make its CRC-32 `target`: the CRC
// run backwards from the target through four table steps.
std::string crcForgery(std::string_view data, std::uint32_t target) {
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    table[i] = c;
  }
  std::uint32_t state = ~target;
  for (int round = 0; round < 4; ++round) {
    std::uint32_t index = 0;
    while (table[index] >> 24 != state >> 24) ++index;
    state = (state ^ table[index]) << 8 | index;
  }
  std::string patch;
  put32(patch, state ^ ~crc32Of(data));
  return patch;
}

// A local zip64 field has one reading: it holds the sizes whose short
// fields are all ones, in the format's order, and nothing more, each the
// central record's (zero where a descriptor follows, as streaming writers
// leave them). unzip, libarchive and 7-Zip take its first value for the
// compressed size where only that field is all ones; a field of two
// values there gave them a short stream and, behind it, a local record of
// another file for a streaming extractor. The common tools' forms
// (zip -fz, Python's force_zip64, bsdtar's zip64 option, streamed or not)
// are the accepted rows; their archives are CommonToolArchivesValidate's.
TEST(Parse, LocalZip64FieldHasOneReading) {
  const std::string evil = localRecords(craftZip({{"pages/evil.html", "<script>steal()</script>"}}));
  const std::string shortStream = "beta";
  const std::string smuggling = shortStream + evil;
  const std::string forged = smuggling + crcForgery(smuggling, crc32Of(shortStream));
  ASSERT_EQ(crc32Of(forged), crc32Of(shortStream));
  const std::string text(300, 'x');  // deflates to far fewer bytes
  const std::size_t deflated = rawDeflate(text).size();
  const auto wide = [](std::initializer_list<std::uint64_t> values) {
    std::string payload;
    for (const std::uint64_t v : values) put64(payload, v);
    return extraBlock(0x0001, payload);
  };
  constexpr std::uint32_t kAllOnes = 0xffffffffu;
  struct Case {
    std::string name;
    std::string data;
    std::uint16_t method;
    std::optional<std::uint32_t> localCompressed, localSize;
    std::string localExtra;
    bool descriptor;
    bool accepted;
  };
  const std::size_t n = smuggling.size();
  const Case cases[] = {
      {"only the compressed size, two values: a short stream first", smuggling, 0, kAllOnes, std::nullopt,
       wide({shortStream.size(), n}), false, false},
      {"the same, the short stream's CRC the file's", forged, 0, kAllOnes, std::nullopt,
       wide({shortStream.size(), forged.size()}), false, false},
      {"only the compressed size, its one value", smuggling, 0, kAllOnes, std::nullopt, wide({n}), false, true},
      {"only the size, its one value", smuggling, 0, std::nullopt, kAllOnes, wide({n}), false, true},
      {"both sizes, in the format's order", text, 8, kAllOnes, kAllOnes, wide({text.size(), deflated}), false, true},
      {"both sizes, swapped", text, 8, kAllOnes, kAllOnes, wide({deflated, text.size()}), false, false},
      {"both sizes, one value", text, 8, kAllOnes, kAllOnes, wide({text.size()}), false, false},
      {"both sizes and an offset", text, 8, kAllOnes, kAllOnes, wide({text.size(), deflated, 0}), false, false},
      {"no size all ones, two values", text, 8, std::nullopt, std::nullopt, wide({text.size(), deflated}), false,
       false},
      {"both sizes, another compressed size", text, 8, kAllOnes, kAllOnes, wide({text.size(), deflated + 1}), false,
       false},
      {"before a descriptor, the size only (bsdtar, zip -fz to a pipe)", text, 8, kAllOnes, kAllOnes,
       wide({text.size(), 0}), true, true},
      {"before a descriptor, neither (Python streaming)", text, 8, kAllOnes, kAllOnes, wide({0, 0}), true, true},
      {"before a descriptor, the compressed size alone", text, 8, kAllOnes, std::nullopt, wide({0, 0}), true, false},
  };
  for (const Case& c : cases) {
    const FileSet files{{"pages/a.html", "alpha"}, {"public/b.bin", c.data}};
    std::vector<CraftedEntry> entries{
        {"site-package.json", encodeManifest(manifestFor(files))}, {"pages/a.html", "alpha"}, {"public/b.bin", c.data}};
    CraftedEntry& e = entries[2];
    e.method = c.method, e.localCompressed = c.localCompressed, e.localSize = c.localSize;
    e.localExtra = c.localExtra, e.descriptor = e.wideDescriptor = c.descriptor;
    const std::string archive = craftZip(entries);
    auto got = Parse(archive);
    if (c.accepted) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.err().message();
      EXPECT_EQ(libzipDisagreement(archive), "") << c.name;
    } else {
      EXPECT_EQ(got.err().message(), invalidText("archive entry does not match its local header")) << c.name;
    }
  }
}

// The archive with a ZIP64 end record and its locator before the end
// record, the record's size field covering `extensible` bytes after its
// fixed fields; `base`: where the archive will stand in a larger file.
std::string withZip64End(const std::string& zip, const std::string& extensible,
                         std::optional<std::uint64_t> entries = std::nullopt, std::size_t base = 0) {
  const std::size_t end = zip.size() - 22;
  const std::uint64_t count = entries.value_or(le16(zip, end + 10));
  const std::uint64_t cdSize = le32(zip, end + 12), cdOffset = le32(zip, end + 16);
  std::string out = zip.substr(0, end);
  const std::size_t record = out.size();
  put32(out, 0x06064b50);
  put64(out, 44 + extensible.size());
  put16(out, 45);
  put16(out, 45);
  put32(out, 0);
  put32(out, 0);
  put64(out, count);
  put64(out, count);
  put64(out, cdSize);
  put64(out, cdOffset);
  out += extensible;
  put32(out, 0x07064b50);
  put32(out, 0);
  put64(out, base + record);
  put32(out, 1);
  std::string last = zip.substr(end);
  if (count >= 0xffff) last.replace(8, 4, "\xff\xff\xff\xff");  // both counts defer to the zip64 record
  return out + last;
}

// A page may hold a zip's bytes: a second package in an HTML comment, or
// an empty zip. libzip reads the directory of every end record in the
// archive's last 65,578 bytes and keeps the only one it reads, else the
// first of those that reach furthest, from the lowest local header to the
// furthest end of a header's fixed fields, name and data; an empty
// directory reaches nowhere, and one whose local header libzip finds
// inconsistent with its record not even there (a differing time is
// refused as a disagreement; a local version needed above the central
// one, as `zip -fz` writes it, and a header that leaves only some values
// to its descriptor, as bsdtar writes it, are not, and libzip finds them
// inconsistent too). A ZIP64 locator before an end record names where
// the directory is, and one that names no ZIP64 end record (a ZIP64 zip
// copied into a page as it is) no directory. The package is refused
// exactly where libzip keeps another directory than its own, and wherever
// it reads another that holds entries and may be consistent, however far
// that reaches: a time read two ways may make it find the package's own
// directory inconsistent (AnotherEndRecordJudgedAlikeInEveryZone).
TEST(Parse, AnotherEndRecordGivesNoOtherReading) {
  const std::string evilPage = "<h1>EVIL</h1>";
  const std::string css = "h1{color:red}";
  const std::string pageName = "pages/index.html", cssName = "styles/a.css";
  using Change = std::function<void(std::vector<CraftedEntry>&)>;
  // The package, its page holding `hidden` (made for where it will stand)
  // and then `tail`. The page's bytes start after the manifest's record
  // (its length depends on the page only through fixed-width fields) and,
  // with the page last, the stylesheet's.
  const auto holding = [&](const std::function<std::string(std::size_t)>& hidden, const Change& change,
                           bool pageLast = false, const std::string& tail = "") {
    std::string page, manifest;
    std::size_t base = 0;
    for (int round = 0; round < 3; ++round) {
      page = "<html><!--" + hidden(base + 10) + "--><h1>Shop</h1></html>" + tail;
      manifest = encodeManifest(manifestFor({{pageName, page}, {cssName, css}}));
      base = 30 + 17 + manifest.size() + (pageLast ? 30 + cssName.size() + css.size() : 0) + 30 + pageName.size();
    }
    std::vector<CraftedEntry> entries{{"site-package.json", manifest}, {pageName, page}, {cssName, css}};
    if (pageLast) std::swap(entries[1], entries[2]);
    change(entries);
    return craftZip(entries);
  };
  // Another package, its offsets counting from the package's start
  // (`placed`), else from its own, as a zip copied into a page has them.
  // `alter` changes its entries.
  const auto evilPackage = [&](bool placed, bool zip64 = false, Change alter = nullptr) {
    return [=, &evilPage, &pageName](std::size_t at) {
      const std::size_t base = placed ? at : 0;
      std::vector<CraftedEntry> entries{{"site-package.json", encodeManifest(manifestFor({{pageName, evilPage}}))},
                                        {pageName, evilPage}};
      if (alter) alter(entries);
      const std::string zip = craftZip(entries, "", base);
      return zip64 ? withZip64End(zip, "", std::nullopt, base) : zip;
    };
  };
  const auto archive = [&](const Change& change, bool pageLast = false, bool placed = true) {
    return holding(evilPackage(placed), change, pageLast);
  };
  std::string emptyZip;  // as Python writes one
  put32(emptyZip, 0x06054b50);
  emptyZip += std::string(18, '\0');
  const auto empty = [&emptyZip](std::size_t) { return emptyZip; };
  const auto unchanged = [](auto&) {};
  const auto cssVersion45 = [&cssName](auto& e) {
    for (CraftedEntry& x : e) {
      if (x.name == cssName) x.localVersionNeeded = 45;
    }
  };
  const std::string plain = archive(unchanged);
  const std::string manifest = plain.substr(30 + 17, le32(plain, 22));
  // The central records of the manifest and the stylesheet and an end
  // record, in the stylesheet's entry comment: a directory that reaches
  // as far, and holds no page.
  std::string records;
  std::size_t at = le32(plain, plain.size() - 22 + 16);
  for (const CentralEntry& e : centralDirectory(plain)) {
    const std::size_t size = 46 + e.name.size() + e.extraLen + e.commentLen;
    if (e.name != pageName) records += plain.substr(at, size);
    at += size;
  }
  std::string inComment = records;
  put32(inComment, 0x06054b50);
  put32(inComment, 0);
  put16(inComment, 2);
  put16(inComment, 2);
  put32(inComment, records.size());
  put32(inComment, plain.size() - 22);  // where the stylesheet's record ends, and its comment begins
  put16(inComment, 0);
  // The empty zip `fromEnd` bytes before the archive's end, the page last:
  // libzip's search starts 65,558 bytes before the end (its buffer, less
  // the locator's room).
  const auto emptyFromEnd = [&](std::size_t fromEnd) {
    std::string tail(70000, 'x');
    const std::string first = holding(empty, cssVersion45, true, tail);
    const std::size_t have = first.size() - first.find(emptyZip, 30);
    tail.resize(tail.size() + fromEnd - have);
    return holding(empty, cssVersion45, true, tail);
  };
  const std::vector<std::pair<std::string, std::string>> evil{
      {"site-package.json", encodeManifest(manifestFor({{"pages/index.html", evilPage}}))},
      {"pages/index.html", evilPage}};
  // The other package, its page entry changed, in the page of a package
  // libzip finds inconsistent: libzip keeps the other directory where it
  // reads it, and the package's own only where it does not.
  const auto evilPageAs = [&](const std::function<void(CraftedEntry&)>& alter) {
    return holding(evilPackage(true, false, [alter](auto& e) { alter(e[1]); }), cssVersion45);
  };
  const auto evilWith = [&](const std::string& name, const std::string& page) {
    auto read = evil;
    read[1] = {name, page};
    return read;
  };
  const auto flagged = [](CraftedEntry& e) {
    e.localFlags = e.centralFlags = 0x800;
  };
  // WinZip's AES block: vendor version 2, AES-256 (or `strength`), stored.
  const auto aes = [](char strength) {
    return extraBlock(0x9901, std::string("\x02\x00" "AE", 4) + strength + std::string(2, '\0'));
  };
  // The other package as ZIP64, its ZIP64 end record in its last central
  // record's comment, so that its directory runs past that record: libzip
  // holds the directory's end against the record's offset plus the start
  // of its search, `padding` bytes of the page before the package making
  // that start more than zero.
  const auto zip64EndInComment = [&](std::size_t padding) {
    return [=, &evilPage, &pageName](std::size_t at) {
      const std::size_t base = at + padding;
      std::vector<CraftedEntry> entries{{"site-package.json", encodeManifest(manifestFor({{pageName, evilPage}}))},
                                        {pageName, evilPage}};
      entries.back().comment = std::string(56, '\0');
      std::string zip = craftZip(entries, "", base);
      const std::size_t end = zip.size() - 22, record = end - 56;
      std::string zip64;
      put32(zip64, 0x06064b50);
      put64(zip64, 44);
      put16(zip64, 45);
      put16(zip64, 45);
      put32(zip64, 0);
      put32(zip64, 0);
      put64(zip64, 2);
      put64(zip64, 2);
      put64(zip64, le32(zip, end + 12));
      put64(zip64, le32(zip, end + 16));
      zip.replace(record, 56, zip64);
      std::string locator;
      put32(locator, 0x07064b50);
      put32(locator, 0);
      put64(locator, base + record);
      put32(locator, 1);
      zip.insert(end, locator);
      return std::string(padding, 'x') + zip;
    };
  };
  // The central records of the manifest (changed by `change`) and the
  // stylesheet of `zip`, and an end record naming them, for the
  // stylesheet's entry comment: with every local field their record's,
  // a directory that reaches as far as the package's and comes first.
  const auto directoryInComment = [&](const std::string& zip, const std::function<void(std::string&)>& change) {
    std::string manifestRecord, cssRecord;
    std::size_t at = le32(zip, zip.size() - 22 + 16);
    for (const CentralEntry& e : centralDirectory(zip)) {
      const std::size_t size = 46 + e.name.size() + e.extraLen + e.commentLen;
      if (e.name == "site-package.json") manifestRecord = zip.substr(at, size);
      if (e.name == cssName) cssRecord = zip.substr(at, size);
      at += size;
    }
    change(manifestRecord);
    std::string out = manifestRecord + cssRecord;
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, 2);
    put16(out, 2);
    put32(out, out.size() - 12);
    put32(out, zip.size() - 22);
    put16(out, 0);
    return out;
  };
  const auto withDirectoryInComment = [&](const Change& change, const std::function<void(std::string&)>& records) {
    const std::string dir = directoryInComment(archive(change, false, false), records);
    return archive(
        [&](auto& e) {
          change(e);
          e[2].comment = dir;
        },
        false, false);
  };
  // That directory's manifest record stored as "Site-package.json", a
  // Unicode Path block naming it "site-package.json" for the name `forName`.
  const auto unicodePathFor = [](const std::string& forName) {
    return [forName](std::string& record) {
      const std::string block = unicodePath(forName, "site-package.json");
      record[46] = 'S';
      record[30] = static_cast<char>(block.size());
      record.insert(46 + 17, block);
    };
  };
  // 2020-01-15 01:00 on the manifest, in both its headers; that directory's
  // manifest record at another `time` that day.
  const Change manifestAtOne = [](auto& e) { e[0].localModified = e[0].centralModified = 0x502f0800u; };
  const auto manifestAt = [](std::uint16_t time) {
    return [time](std::string& record) {
      record[12] = static_cast<char>(time & 0xff);
      record[13] = static_cast<char>(time >> 8);
    };
  };
  // The package's manifest and stylesheet, its page holding the other
  // package copied as it is (naming no directory here).
  const std::string copied = archive(unchanged, false, false);
  const std::vector<std::pair<std::string, std::string>> ownDirectory{
      {"site-package.json", copied.substr(30 + 17, le32(copied, 22))}, {cssName, css}};
  // Info-ZIP's count past 65,535 records: another directory in the page,
  // 65,537 records of one directory "x/" there, its end record counting
  // `count` of them, in the last of 24 directory records of the package
  // that each carry a comment of 65,535 bytes (so that weighing that
  // directory stays within the bound); `zip64`: a ZIP64 end record after
  // the records, counting as many, and its locator before that end record.
  constexpr std::size_t kManyRecords = 65537, kRecordBytes = 46 + 2;
  const auto countedRecords = [&](std::uint64_t count, bool zip64 = false) {
    std::size_t at = 0;
    const auto hidden = [&at, count, zip64](std::size_t where) {
      at = where;
      std::string out, record;
      put32(out, 0x04034b50);
      put16(out, 20);
      out += std::string(20, '\0');  // flags, method, time, CRC and sizes
      put16(out, 2);
      put16(out, 0);
      out += "x/";
      put32(record, 0x02014b50);
      put16(record, 3 << 8 | 20);
      put16(record, 20);
      record += std::string(20, '\0');
      put16(record, 2);
      record += std::string(8, '\0');  // extra field, comment, disk, internal attributes
      put32(record, (040755u << 16) | 0x10);
      put32(record, where);
      record += "x/";
      out.reserve(out.size() + kManyRecords * kRecordBytes);
      for (std::size_t i = 0; i < kManyRecords; ++i) out += record;
      if (zip64) {
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put64(out, 0);  // disks
        put64(out, count);
        put64(out, count);
        put64(out, kManyRecords * kRecordBytes);
        put64(out, where + 32);
      }
      return out;
    };
    return holding(hidden, [&](auto& e) {
      cssVersion45(e);
      for (int i = 0; i < 24; ++i) {
        CraftedEntry d{"public/d" + std::to_string(100 + i) + "/"};
        d.attributes = (040755u << 16) | 0x10;
        d.comment = std::string(65535, 'x');
        e.push_back(d);
      }
      std::string end;
      if (zip64) {
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, at + 32 + kManyRecords * kRecordBytes);
        put32(end, 1);
      }
      put32(end, 0x06054b50);
      put32(end, 0);
      put16(end, count & 0xffff);
      put16(end, count & 0xffff);
      put32(end, kManyRecords * kRecordBytes);
      put32(end, at + 32);
      put16(end, 0);
      e.back().comment = end;
    });
  };
  struct Case {
    std::string name;
    std::string archive;
    std::string message;  // empty: accepted, and libzip reads the package
    std::vector<std::pair<std::string, std::string>> libzip = {};  // else, what libzip reads
    bool readsOwn = false;  // refused, though libzip here reads the package's own directory
  };
  const std::string twice = invalidText("archive holds more than one end record");
  const Case cases[] = {
      // The other package reaches less far: libzip here reads the package.
      {"every local field its record's", plain, twice, {}, true},
      {"another local time", archive([](auto& e) { e[2].localModified = 0x58210000u; }),
       invalidText("archive entry does not match its local header"), evil},
      {"every local field its record's, the page last", archive(unchanged, true), twice, {}, true},
      {"local version needed 4.5 over 2.0", archive(cssVersion45), twice, evil},
      {"a descriptor after a header with the size only",
       archive([](auto& e) {
         e[2].descriptor = true;
         e[2].localSize = static_cast<std::uint32_t>(e[2].data.size());
       }),
       twice, evil},
      {"a descriptor after a header of zeros (jar)", archive([](auto& e) { e[2].descriptor = true; }), twice, {},
       true},
      {"a descriptor after a header of zeros (jar), a zip copied into the page",
       archive([](auto& e) { e[2].descriptor = true; }, false, false), ""},
      {"a descriptor after a header with the size only, a zip copied into the page",
       archive(
           [](auto& e) {
             e[2].descriptor = true;
             e[2].localSize = static_cast<std::uint32_t>(e[2].data.size());
           },
           false, false),
       ""},
      {"local version needed 4.5 over 2.0, no other end record",
       archive([&](auto& e) {
         e[1] = CraftedEntry{pageName, "<h1>Shop</h1>"};
         e[0] = CraftedEntry{"site-package.json",
                             encodeManifest(manifestFor(FileSet{{pageName, e[1].data}, {cssName, css}}))};
         e[2].localVersionNeeded = 45;
       }),
       ""},
      {"another directory as far-reaching, in an entry comment",
       archive([&](auto& e) { e[2].comment = inComment; }), twice, {{"site-package.json", manifest}, {cssName, css}}},
      {"an empty zip in the page", holding(empty, unchanged), ""},
      {"an empty zip in the page, the page last", holding(empty, unchanged, true), ""},
      {"an empty zip in the page, local version needed 4.5 over 2.0", holding(empty, cssVersion45), twice, {}},
      {"an empty zip's end record in an entry comment", archive([&](auto& e) { e[2].comment = emptyZip; }, false, false),
       ""},
      {"a ZIP64 package copied into the page, local version needed 4.5 over 2.0",
       holding(evilPackage(false, true), cssVersion45), ""},
      {"a ZIP64 package placed in the page, local version needed 4.5 over 2.0",
       holding(evilPackage(true, true), cssVersion45), twice, evil},
      {"an empty zip where libzip's search starts, local version needed 4.5 over 2.0", emptyFromEnd(65558), twice,
       {}},
      {"an empty zip a byte before it, local version needed 4.5 over 2.0", emptyFromEnd(65559), ""},
      // libzip refuses a name or entry comment under the UTF-8 flag that
      // is no UTF-8 text, a control character in it included, and with it
      // the directory; a stored name's NUL it reads as a space first.
      {"another directory's flagged name holding a NUL",
       evilPageAs([&](CraftedEntry& p) {
         p.name = std::string("pages/in\0ex.html", 16);
         flagged(p);
       }),
       twice, evilWith("pages/in ex.html", evilPage)},
      {"another directory's flagged name holding a control character",
       evilPageAs([&](CraftedEntry& p) {
         p.name = "pages/in\x01" "ex.html";
         flagged(p);
       }),
       ""},
      {"another directory's unflagged name holding a control character",
       evilPageAs([&](CraftedEntry& p) { p.name = "pages/in\x01" "ex.html"; }), twice,
       evilWith("pages/in\x01" "ex.html", evilPage)},
      {"another directory's flagged name that is no UTF-8",
       evilPageAs([&](CraftedEntry& p) {
         p.name = "pages/in\xc3(x.html";
         flagged(p);
       }),
       ""},
      {"another directory's flagged entry comment holding a NUL",
       evilPageAs([&](CraftedEntry& p) {
         p.comment = std::string("a\0b", 3);
         flagged(p);
       }),
       ""},
      {"another directory's flagged entry comment holding UTF-8",
       evilPageAs([&](CraftedEntry& p) {
         p.comment = "caf\xc3\xa9";
         flagged(p);
       }),
       twice, evil},
      // WinZip's AES: libzip takes the method its block names, and refuses
      // a block of another strength, and the directory with it.
      {"another directory's entry under WinZip AES",
       evilPageAs([&](CraftedEntry& p) {
         p.method = 99;
         p.localExtra = p.centralExtra = aes('\x03');
       }),
       twice, evilWith(pageName, std::string(evilPage.size(), '\0'))},  // unread: no password
      {"another directory's entry under WinZip AES of no strength libzip knows",
       evilPageAs([&](CraftedEntry& p) {
         p.method = 99;
         p.localExtra = aes('\x03');
         p.centralExtra = aes('\x04');
       }),
       ""},
      // A ZIP64 directory may run past its ZIP64 end record by as much as
      // libzip's search starts into the archive.
      {"another ZIP64 directory running past its ZIP64 end record, over 65,578 bytes",
       holding(zip64EndInComment(70000), cssVersion45), twice, evil},
      {"another ZIP64 directory running past its ZIP64 end record, in fewer bytes",
       holding(zip64EndInComment(0), cssVersion45), ""},
      // A Unicode Path block names the record where its CRC is the stored
      // name's: the name the local header holds, or another.
      {"another directory as far-reaching, its stored name another than the Unicode Path block's",
       withDirectoryInComment(unchanged, unicodePathFor("Site-package.json")), twice, ownDirectory},
      {"another directory as far-reaching, its Unicode Path block for another name",
       withDirectoryInComment(unchanged, unicodePathFor("site-package.json")), ""},
      // libzip holds times as the time_t they make: 0:60 is 1:00. Times
      // that differ otherwise libzip may hold alike in some time zone, and
      // so they are taken (AnotherEndRecordJudgedAlikeInEveryZone), while
      // libzip here reads them apart.
      {"another directory as far-reaching, its time 0:60 where the local header's is 1:00",
       withDirectoryInComment(manifestAtOne, manifestAt(60 << 5)), twice, ownDirectory},
      {"another directory as far-reaching, its time 0:58 where the local header's is 1:00",
       withDirectoryInComment(manifestAtOne, manifestAt(58 << 5)), twice, {}, true},
      // Records past the count: libzip takes them where the count is
      // their number less 65,536, as Info-ZIP writes it, but not in a
      // ZIP64 directory.
      {"another directory of 65,537 records counting 1", countedRecords(1), twice,
       std::vector<std::pair<std::string, std::string>>(kManyRecords, {"x/", ""})},
      {"another directory of 65,537 records counting 2", countedRecords(2), ""},
      {"another ZIP64 directory of 65,537 records counting 1", countedRecords(1, true), ""},
      {"another ZIP64 directory of 65,537 records counting them all", countedRecords(kManyRecords, true), twice,
       std::vector<std::pair<std::string, std::string>>(kManyRecords, {"x/", ""})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.archive);
    if (c.message.empty()) {
      ASSERT_TRUE(got.ok()) << got.err().message();
      EXPECT_EQ(libzipDisagreement(c.archive), "");
      std::vector<std::pair<std::string, std::string>> declared;
      for (const auto& [path, bytes] : got->Files) declared.emplace_back(path, bytes);
      auto read = libzipReads(c.archive);
      read.erase(read.begin());  // the manifest, no file of the package
      std::erase_if(read, [](const auto& entry) { return isDirectoryRecord(entry.first, entry.second.size()); });
      std::sort(read.begin(), read.end());
      EXPECT_EQ(read, declared);
    } else {
      EXPECT_EQ(got.err().message(), c.message);
      if (c.readsOwn) {
        auto own = readZipLayout(c.archive, SIZE_MAX, otherEndRecords::ignored);
        ASSERT_TRUE(own.ok()) << own.err().message();
        EXPECT_EQ(testing::libzipReadsOtherwise(c.archive, *own), "");
      } else {
        EXPECT_EQ(libzipReads(c.archive), c.libzip);
      }
    }
    EXPECT_EQ(testing::parseAndLibzipDisagree(c.archive), "");
  }
}

// An MS-DOS time and date, as CraftedEntry holds them: the time, then the
// date.
std::uint32_t dosTime(int year, int month, int day, int hour, int minute) {
  return static_cast<std::uint32_t>(hour << 11 | minute << 5) |
         static_cast<std::uint32_t>((year - 1980) << 9 | month << 5 | day) << 16;
}

// mktime's reading of a time a zone lives twice goes by the offset its
// last call found: a program that extracts has made it, before libzip
// reads the archive, by a time of `month` 2021 (1 winter, 7 summer).
void lastMktimeIn(int month) {
  std::tm tm{};
  tm.tm_isdst = -1;
  tm.tm_year = 121;
  tm.tm_mon = month - 1;
  tm.tm_mday = 15;
  tm.tm_hour = 12;
  (void)std::mktime(&tm);
}

// The zones the tests read archives in, each from its zoneinfo file: a
// zone glibc does not find is read as UTC, and would prove nothing.
void expectZonesInstalled() {
  for (const char* zone : testing::kShiftingZones) {
    EXPECT_EQ(::access((std::string("/usr/share/zoneinfo/") + zone).c_str(), R_OK), 0)
        << zone << ": install tzdata (scripts/install-deps)";
  }
}

// libzip compares a local header's time with its record's as the time_t
// mktime makes of the two in the zone of the machine that extracts: a
// time in the hour a zone skips is one with the time after it, so a
// directory whose hidden entry's two times differ by that hour is
// consistent there and only there. Nor is one time always one time: in an
// hour a zone lives twice, mktime goes by the offset its last call found,
// which the times libzip read before set. Which zone extracts is not
// known when the archive is checked, so the verdict is the same in every
// zone: a hidden directory whose local headers differ from their records
// in their times alone is taken as consistent, as libzip in some zone may
// find it, even where no zone installed makes the two one (a day apart in
// June, two minutes apart: a TZ string may, and so may a 32-bit time_t
// after 2038); and one with entries that libzip may find consistent is
// refused however far it reaches, since libzip may find the package's
// own directory inconsistent by its first entry's time.
TEST(Parse, AnotherEndRecordJudgedAlikeInEveryZone) {
  expectZonesInstalled();
  const std::string indexName = "pages/index.html", logoName = "public/logo.bin", cssName = "styles/a.css";
  const std::string evilName = "pages/evil.html", evilPage = "<h1>EVIL</h1>";
  // The hidden entry's local header and bytes, for the stored bytes of the
  // logo.
  const auto evilLocal = [&](std::uint32_t modified, std::uint16_t versionNeeded) {
    std::string out;
    put32(out, 0x04034b50);
    put16(out, versionNeeded);
    put16(out, 0);  // flags
    put16(out, 0);  // stored
    put32(out, modified);
    put32(out, crc32Of(evilPage));
    put32(out, evilPage.size());
    put32(out, evilPage.size());
    put16(out, evilName.size());
    put16(out, 0);
    return out + evilName + evilPage;
  };
  const auto evilCentral = [&](std::uint32_t modified, std::size_t localOffset) {
    std::string out;
    put32(out, 0x02014b50);
    put16(out, 3 << 8 | 20);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put32(out, modified);
    put32(out, crc32Of(evilPage));
    put32(out, evilPage.size());
    put32(out, evilPage.size());
    put16(out, evilName.size());
    put32(out, 0);  // extra field and comment lengths
    put32(out, 0);  // disk and internal attributes
    put32(out, 0100644u << 16);
    put32(out, localOffset);
    return out + evilName;
  };
  // The package: its manifest, a page, the logo that hides the entry's
  // local header and a stylesheet, whose record's comment holds another
  // directory: the package's four records (when `copies`) and one for the
  // hidden entry, its times `central` and `local`, and an end record. With
  // the copies that directory reaches as far as the package's and comes
  // first; without, it reaches less far. `first`: the manifest's time;
  // `versionNeeded`: the hidden local header's (above 2.0 libzip finds it
  // inconsistent).
  const auto package = [&](std::uint32_t central, std::uint32_t local, bool copies, std::uint32_t first = 0,
                           std::uint16_t versionNeeded = 20) {
    const std::string logo = "\x89PNG" + evilLocal(local, versionNeeded) + std::string(64, '\0');
    const FileSet files{{indexName, "<h1>Shop</h1>"}, {logoName, logo}, {cssName, "h1{color:red}"}};
    std::vector<CraftedEntry> entries{{"site-package.json", encodeManifest(manifestFor(files))}};
    entries[0].localModified = entries[0].centralModified = first;
    for (const auto& [name, data] : files) entries.push_back({name, data});
    const std::string plain = craftZip(entries);
    const std::size_t cd = le32(plain, plain.size() - 22 + 16);
    const std::size_t logoLocal = centralDirectory(plain)[2].localOffset;
    std::string hidden = copies ? plain.substr(cd, plain.size() - 22 - cd) : "";
    hidden += evilCentral(central, logoLocal + 30 + logoName.size() + 4);
    const std::size_t records = hidden.size();
    put32(hidden, 0x06054b50);
    put32(hidden, 0);
    put16(hidden, copies ? 5 : 1);
    put16(hidden, copies ? 5 : 1);
    put32(hidden, records);
    put32(hidden, plain.size() - 22);  // where the stylesheet's record ends, and its comment begins
    put16(hidden, 0);
    entries.back().comment = hidden;
    return craftZip(entries);
  };
  const std::vector<std::string> packageNames{"site-package.json", indexName, logoName, cssName};
  const std::vector<std::string> hiddenNames{"site-package.json", indexName, logoName, cssName, evilName};
  const auto names = [](const std::vector<std::pair<std::string, std::string>>& read) {
    std::vector<std::string> out;
    for (const auto& entry : read) out.push_back(entry.first);
    return out;
  };
  struct Case {
    std::string name;
    std::string archive;
    const char* zone;  // where libzip reads the hidden directory, else null
    std::vector<std::string> there;  // what it reads there
  };
  const Case cases[] = {
      // The hour a zone skips, each way round: the central time after it
      // and the local one inside, and the other way.
      {"Berlin: 03:30 and 02:30 on 2021-03-28",
       package(dosTime(2021, 3, 28, 3, 30), dosTime(2021, 3, 28, 2, 30), true), "Europe/Berlin", hiddenNames},
      {"Berlin: 02:30 and 03:30 on 2021-03-28",
       package(dosTime(2021, 3, 28, 2, 30), dosTime(2021, 3, 28, 3, 30), true), "Europe/Berlin", hiddenNames},
      {"Helsinki: 04:30 and 03:30 on 2021-03-28",
       package(dosTime(2021, 3, 28, 4, 30), dosTime(2021, 3, 28, 3, 30), true), "Europe/Helsinki", hiddenNames},
      {"Helsinki: 03:30 and 04:30 on 2021-03-28",
       package(dosTime(2021, 3, 28, 3, 30), dosTime(2021, 3, 28, 4, 30), true), "Europe/Helsinki", hiddenNames},
      {"New York: 03:30 and 02:30 on 2021-03-14",
       package(dosTime(2021, 3, 14, 3, 30), dosTime(2021, 3, 14, 2, 30), true), "America/New_York", hiddenNames},
      {"New York: 02:30 and 03:30 on 2021-03-14",
       package(dosTime(2021, 3, 14, 2, 30), dosTime(2021, 3, 14, 3, 30), true), "America/New_York", hiddenNames},
      {"Lord Howe's 30 minutes: 02:44 and 02:14 on 2021-10-03",
       package(dosTime(2021, 10, 3, 2, 44), dosTime(2021, 10, 3, 2, 14), true), "Australia/Lord_Howe", hiddenNames},
      {"Lord Howe's 30 minutes: 02:14 and 02:44 on 2021-10-03",
       package(dosTime(2021, 10, 3, 2, 14), dosTime(2021, 10, 3, 2, 44), true), "Australia/Lord_Howe", hiddenNames},
      {"Troll's two hours: 03:30 and 01:30 on 2021-03-28",
       package(dosTime(2021, 3, 28, 3, 30), dosTime(2021, 3, 28, 1, 30), true), "Antarctica/Troll", hiddenNames},
      {"Troll's two hours: 01:30 and 03:30 on 2021-03-28",
       package(dosTime(2021, 3, 28, 1, 30), dosTime(2021, 3, 28, 3, 30), true), "Antarctica/Troll", hiddenNames},
      // Samoa skipped 2011-12-30: a time that day is one with the same
      // time a day before or after, as the offset mktime last found (here
      // the records' before it, in 1979) has it.
      {"Samoa's day: 2011-12-30 and 2011-12-29, 10:00",
       package(dosTime(2011, 12, 30, 10, 0), dosTime(2011, 12, 29, 10, 0), true), "Pacific/Apia", hiddenNames},
      // Apart in every zone tried, and refused all the same.
      {"a day apart in June", package(dosTime(2021, 6, 16, 12, 0), dosTime(2021, 6, 15, 12, 0), true), nullptr, {}},
      {"two minutes apart", package(dosTime(2021, 6, 15, 12, 0), dosTime(2021, 6, 15, 11, 58), true), nullptr, {}},
      // The package's first entry at 02:30 on 2021-10-31, which Berlin
      // lives twice, and a hidden directory that reaches less far: libzip
      // there reads that entry's record in winter time (by the offset the
      // hidden entry's record, 02:30 in the hour skipped, left) and its
      // local header in summer time (by what the hidden local header,
      // 03:30, left), finds the package's directory inconsistent and keeps
      // the hidden one.
      {"the first entry at an hour Berlin lives twice, a smaller hidden directory",
       package(dosTime(2021, 3, 28, 2, 30), dosTime(2021, 3, 28, 3, 30), false, dosTime(2021, 10, 31, 2, 30)),
       "Europe/Berlin", {evilName}},
      // A smaller hidden directory whose entry's two times agree: libzip
      // reads the package in every zone tried, and it is refused all the
      // same, for what a time may do to the package's first entry.
      {"a smaller hidden directory", package(dosTime(2021, 6, 15, 12, 0), dosTime(2021, 6, 15, 12, 0), false),
       nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string zone : {"UTC", "Europe/Berlin", "Europe/Helsinki", "America/New_York",
                                   "Australia/Lord_Howe", "Antarctica/Troll", "Pacific/Apia"}) {
      SCOPED_TRACE(zone);
      testing::inTimeZone in(zone);
      auto got = Parse(c.archive);
      EXPECT_EQ(got.err().message(), invalidText("archive holds more than one end record"));
      EXPECT_EQ(testing::parseAndLibzipDisagree(c.archive), "");
      const auto read = names(libzipReads(c.archive));
      if (c.zone != nullptr && zone == c.zone) {
        EXPECT_EQ(read, c.there);
      } else if (zone == "UTC" || c.zone == nullptr) {
        EXPECT_EQ(read, packageNames);
      }
    }
  }
  // A hidden directory that reaches less far, whose local header asks for
  // a later version than its record: libzip finds it inconsistent in
  // every zone and reads the package's own, and the package is taken.
  const std::uint32_t june = dosTime(2021, 6, 15, 12, 0);
  const std::string smaller = package(june, june, false, 0, 45);
  for (const std::string zone : {"UTC", "Europe/Berlin", "Europe/Helsinki", "America/New_York",
                                 "Australia/Lord_Howe", "Antarctica/Troll", "Pacific/Apia"}) {
    SCOPED_TRACE(zone);
    testing::inTimeZone in(zone);
    auto got = Parse(smaller);
    EXPECT_TRUE(got.ok()) << got.err().message();
    EXPECT_EQ(testing::parseAndLibzipDisagree(smaller), "");
    EXPECT_EQ(names(libzipReads(smaller)), packageNames);
  }
}

// The archive with record `index` and its local header at another MS-DOS
// time and date.
std::string withModified(std::string zip, std::size_t index, std::uint32_t modified) {
  const std::size_t end = zip.size() - 22;
  std::size_t at = le32(zip, end + 16);
  for (std::size_t i = 0; i < index; ++i) at += 46 + le16(zip, at + 28) + le16(zip, at + 30) + le16(zip, at + 32);
  std::string field;
  put32(field, modified);
  zip.replace(at + 12, 4, field);
  zip.replace(le32(zip, at + 42) + 10, 4, field);
  return zip;
}

// A package packed by `zip -r` whose last file is an empty zip validates
// (LastFileZipRefusedExactlyWhereLibzipReadsAnotherDirectory): libzip reads
// the empty zip's directory, which reaches nowhere, and keeps the
// package's. With its first entry at 02:30 on 2021-10-31, an hour Berlin
// lives twice, and its last in summer, libzip in Berlin, where the
// program's last mktime was in winter, reads that entry's record in
// winter time and its local header in summer time (by the last record's),
// finds the package's directory inconsistent and keeps the empty one: it
// reads no entry. Where that call was in summer, it reads the package.
// The package is taken in every zone: a directory without entries gives
// no entry of its own, and refusing every package that holds an empty zip
// is the only other way, since a zone or a TZ string may live twice any
// time its first entry has.
TEST(Parse, EmptyZipKeptForATimeReadTwoWaysGivesNoEntry) {
  expectZonesInstalled();
  const std::string packed = testdataFile("tools/last/empty-zip-r.zip");
  const std::size_t last = centralDirectory(packed).size() - 1;
  const std::string archive =
      withModified(withModified(packed, 0, dosTime(2021, 10, 31, 2, 30)), last, dosTime(2021, 7, 1, 12, 0));
  const std::size_t entries = libzipReads(packed).size();
  ASSERT_GT(entries, 0u);
  for (const std::string zone : {"UTC", "Europe/Berlin", "Europe/Helsinki", "America/New_York"}) {
    SCOPED_TRACE(zone);
    testing::inTimeZone in(zone);
    auto got = Parse(archive);
    EXPECT_TRUE(got.ok()) << got.err().message();
    for (const int month : {1, 7}) {
      lastMktimeIn(month);
      EXPECT_EQ(libzipReads(archive).size(), zone == "Europe/Berlin" && month == 1 ? 0 : entries) << month;
    }
    EXPECT_EQ(testing::parseAndLibzipDisagree(archive), "");
  }
}

// Telling which directory libzip takes reads the other end records'
// directories and their local headers: where that would read more than a
// few times the package's own directory, its headers and the search, the
// package is refused as well, though libzip reads it. Here the page holds
// another package placed to be read there, its end record many times
// over, each naming a directory that reaches less far than the package's
// and that libzip finds inconsistent (its local header asks for a later
// version than its record).
TEST(Parse, WeighingOtherEndRecordsIsBounded) {
  const std::string pageName = "pages/index.html";
  const auto package = [&](int copies) {
    std::string page;
    for (int round = 0; round < 3; ++round) {
      const std::size_t base =
          30 + 17 + encodeManifest(manifestFor({{pageName, page}})).size() + 30 + pageName.size() + 4;
      CraftedEntry entry{"pages/evil.html", "<h1>EVIL</h1>"};
      entry.localVersionNeeded = 45;
      const std::string evil = craftZip({entry}, "", base);
      std::string hidden = evil;
      for (int i = 1; i < copies; ++i) hidden += evil.substr(evil.size() - 22);
      page = "<!--" + hidden + "--><h1>Shop</h1>";
    }
    return craftZip({{"site-package.json", encodeManifest(manifestFor({{pageName, page}}))}, {pageName, page}});
  };
  for (const auto& [copies, taken] : {std::pair{3, true}, std::pair{1000, false}}) {
    SCOPED_TRACE(copies);
    const std::string archive = package(copies);
    auto got = Parse(archive);
    EXPECT_EQ(got.ok(), taken);
    if (!got.ok()) {
      EXPECT_EQ(got.err().message(), invalidText("archive holds more than one end record"));
    }
    auto own = readZipLayout(archive, SIZE_MAX, otherEndRecords::unbounded);
    ASSERT_TRUE(own.ok()) << own.err().message();
    EXPECT_EQ(testing::libzipReadsOtherwise(archive, *own), "");
    EXPECT_EQ(testing::parseAndLibzipDisagree(archive), "");
  }
}

// A central ZIP64 block holds exactly the values its all-ones fields
// defer, in order, as the local one does: libzip refuses an archive whose
// block holds more, which other readers take.
TEST(Parse, CentralZip64BlockHoldsWhatItsFieldsDefer) {
  const std::string page = "<h1>Shop</h1>";
  const FileSet files{{"pages/index.html", page}};
  const auto wide = [&page](std::initializer_list<std::size_t> widths) {
    std::string payload;
    for (const std::size_t w : widths) {
      if (w == 8) put64(payload, page.size());
      if (w == 4) put32(payload, 0);  // disk number
    }
    return extraBlock(0x0001, payload);
  };
  struct Case {
    std::string name;
    std::string block;
    bool accepted;
  };
  const Case cases[] = {
      {"the size, as deferred", wide({8}), true},
      {"the size and the compressed size", wide({8, 8}), false},
      {"the size and a disk number", wide({8, 4}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CraftedEntry> entries{{"site-package.json", encodeManifest(manifestFor(files))},
                                      {"pages/index.html", page}};
    entries[1].centralSize = 0xffffffffu;
    entries[1].centralExtra = c.block;
    const std::string archive = craftZip(entries);
    auto got = Parse(archive);
    if (c.accepted) {
      ASSERT_TRUE(got.ok()) << got.err().message();
      EXPECT_EQ(got->Files, files);
      EXPECT_EQ(libzipDisagreement(archive), "");
    } else {
      EXPECT_EQ(got.err().message(), invalidText("archive is not a zip"));
      EXPECT_TRUE(libzipReads(archive).empty());
    }
  }
}

// Valid is one narrow form that every extractor reads alike; each row
// shows one rule of it, what common tools write passing, the rest refused.
TEST(Parse, OnlyTheOneFormIsTaken) {
  const std::string manifest = encodeManifest(manifestFor(kFiles));
  const auto with = [&manifest](std::function<void(std::vector<CraftedEntry>&)> change) {
    std::vector<CraftedEntry> entries{{"site-package.json", manifest}, {"pages/a.html", "alpha"}, {"pages/b.html", "beta"}};
    change(entries);
    return craftZip(entries);
  };
  // Files named so that their own manifest declares them.
  const auto named = [](const std::vector<std::string>& names) {
    FileSet files;
    for (const auto& n : names) files[n] = n;
    std::vector<CraftedEntry> entries{{"site-package.json", encodeManifest(manifestFor(files))}};
    for (const auto& [n, d] : files) entries.push_back({.name = n, .data = d, .localFlags = 0x800, .centralFlags = 0x800});
    return std::make_pair(craftZip(entries), files);
  };
  std::string ntfs(4, '\0');  // reserved, then tag 1: three times
  put16(ntfs, 1);
  put16(ntfs, 24);
  ntfs += std::string(24, '\x01');
  std::string unix3 = "\x01\x04" + std::string(4, '\0') + "\x04" + std::string(4, '\0');  // version 1, UID, GID
  const std::string knownExtras = extraBlock(0x000a, ntfs) + extraBlock(0x5455, "\x03" + std::string(8, '\x01')) +
                                  extraBlock(0x7875, unix3) + extraBlock(0xcafe, "");
  const std::string oldUnixExtras = extraBlock(0x5855, std::string(12, '\0')) + extraBlock(0x7855, std::string(4, '\0'));
  struct Case {
    std::string name;
    std::string archive;
    std::string message;  // empty: accepted
    FileSet files = kFiles;  // when accepted
  };
  // Four bytes whose CRC-32 is 0x08074b50, the descriptor's signature.
  const FileSet kForged{{"pages/a.html", "alpha"}, {"public/x.bin", "\xac\x0a\x7a\xd5"}};
  std::vector<CraftedEntry> forged{{"site-package.json", encodeManifest(manifestFor(kForged))},
                                   {"pages/a.html", "alpha"},
                                   {"public/x.bin", "\xac\x0a\x7a\xd5"}};
  forged[2].descriptor = true, forged[2].descriptorSignature = false;
  const std::string crcIsSignature = craftZip(forged);
  const auto [sigmas, sigmaFiles] = named({"pages/\xcf\x82.html", "pages/\xce\xa3.html"});
  const auto [longS, longSFiles] = named({"pages/\xc5\xbf.html", "pages/s.html"});
  const auto [micro, microFiles] = named({"pages/\xc2\xb5.html", "pages/\xce\xbc.html"});
  const auto [apart, apartFiles] = named({"pages/\xc3\x9f.html", "pages/SS.html", "pages/\xef\xac\x81.html", "pages/fi.html"});
  const std::vector<Case> cases = {
      {"zip64 end record of its fixed fields", withZip64End(with([](auto&) {}), ""), ""},
      {"zip64 end record with extensible data", withZip64End(with([](auto&) {}), std::string(56, '\0')),
       invalidText("archive is not a zip: zip64 end record holds extensible data")},
      {"data descriptor without its signature",
       with([](auto& e) { e[2].descriptor = true, e[2].descriptorSignature = false; }),
       invalidText("archive entry cannot be opened: data descriptor without its signature")},
      {"unsigned data descriptor whose CRC is the signature's value", crcIsSignature,
       invalidText("archive entry cannot be opened: data descriptor without its signature")},
      {"every known extra field, each read",
       with([&](auto& e) {
         e[1].localExtra = e[1].centralExtra = knownExtras;
         e[2].localExtra = oldUnixExtras;
         e[2].centralExtra = extraBlock(0x5855, std::string(8, '\0')) + extraBlock(0x7855, "");
       }),
       ""},
      {"libarchive's xl extra field",
       with([](auto& e) { e[2].localExtra = e[2].centralExtra = extraBlock(0x6c78, std::string(9, '\0')); }),
       invalidText("archive entry cannot be opened: unknown extra field 0x6c78")},
      {"a known extra field that does not read as its kind",
       with([](auto& e) { e[2].localExtra = e[2].centralExtra = extraBlock(0xcafe, "x"); }),
       invalidText("archive entry cannot be opened: malformed extra field 0xcafe")},
      {"a known extra field twice",
       with([](auto& e) { e[2].centralExtra = extraBlock(0xcafe, "") + extraBlock(0xcafe, ""); }),
       invalidText("archive entry cannot be opened: extra field 0xcafe twice")},
      {"deflate option, descriptor and UTF-8 flags",
       with([](auto& e) {
         e[2].method = 8, e[2].descriptor = true;
         e[2].localFlags = e[2].centralFlags = 0x0806;
       }),
       ""},
      {"patched data flag", with([](auto& e) { e[2].localFlags = e[2].centralFlags = 0x0020; }),
       invalidText("archive entry cannot be opened: general purpose flags 0x0020")},
      {"strong encryption flag", with([](auto& e) { e[2].localFlags = e[2].centralFlags = 0x0040; }),
       invalidText("archive entry cannot be opened: general purpose flags 0x0040")},
      {"version needed 4.5", with([](auto& e) { e[2].versionNeeded = 45; }), ""},
      {"version needed 6.3", with([](auto& e) { e[2].versionNeeded = 63; }),
       invalidText("archive entry cannot be opened: version needed to extract 6.3")},
      // unzip extracts from VMS (upper byte 2) up to 4.2 only; it reads the
      // central record's, a streaming extractor the local one's.
      {"version needed 4.2 on VMS", with([](auto& e) { e[2].versionNeeded = 0x022a; }), ""},
      {"version needed 4.3 on VMS", with([](auto& e) { e[2].versionNeeded = 0x022b; }),
       invalidText("archive entry cannot be opened: version needed to extract 4.3 on VMS")},
      {"version needed 4.5 on VMS", with([](auto& e) { e[2].versionNeeded = 0x022d; }),
       invalidText("archive entry cannot be opened: version needed to extract 4.5 on VMS")},
      {"version needed 4.5 from another host", with([](auto& e) { e[2].versionNeeded = 0x032d; }), ""},
      {"version needed 4.6 from another host", with([](auto& e) { e[2].versionNeeded = 0x1e2e; }),
       invalidText("archive entry cannot be opened: version needed to extract 4.6")},
      {"MS-DOS attributes other than volume label and device, 7-Zip's Unix mode bit",
       with([](auto& e) {
         e[1].host = 0, e[1].attributes = 0x27;  // archive, system, hidden, read-only
         e[2].host = 0, e[2].attributes = 0x81a48020u;
         e.push_back({"pages/", "", 0, 0x41ed8010u});
       }),
       ""},
      {"MS-DOS volume label", with([](auto& e) { e[2].host = 0, e[2].attributes = 0x08; }),
       invalidText("archive contains non-regular entry: MS-DOS volume label or device attribute")},
      {"MS-DOS device", with([](auto& e) { e[2].host = 0, e[2].attributes = 0x40; }),
       invalidText("archive contains non-regular entry: MS-DOS volume label or device attribute")},
      {"files with no Unix type, directories of any permissions",
       with([](auto& e) {
         e[1].attributes = 0;
         e[2].attributes = 0600u << 16;
         e.push_back({"pages/", "", 3, 042775u << 16});
         e.push_back({"public/", "", 3, 0});
       }),
       ""},
      {"setuid file", with([](auto& e) { e[2].attributes = 0104755u << 16; }),
       invalidText("archive contains non-regular entry: setuid, setgid or sticky file")},
      {"setgid file", with([](auto& e) { e[2].attributes = 02644u << 16; }),
       invalidText("archive contains non-regular entry: setuid, setgid or sticky file")},
      {"sticky file", with([](auto& e) { e[2].attributes = 0101644u << 16; }),
       invalidText("archive contains non-regular entry: setuid, setgid or sticky file")},
      {"a name holding NUL", with([](auto& e) { e.push_back({std::string("pages/a\0b.html", 14), "x"}); }),
       invalidText("unsafe file path")},
      {"directory entry with a file mode", with([](auto& e) { e.push_back({"pages/", "", 3, 0100644u << 16}); }),
       invalidText("archive contains non-regular entry: directory entry with a file mode")},
      {"final sigma beside capital sigma", sigmas, invalidText("duplicate or case-colliding archive entry")},
      {"long s beside s", longS, invalidText("duplicate or case-colliding archive entry")},
      {"micro sign beside mu", micro, invalidText("duplicate or case-colliding archive entry")},
      {"sharp s beside SS, a ligature beside fi", apart, "", apartFiles},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.archive);
    if (c.message.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.err().message();
      if (got.ok()) {
        EXPECT_EQ(got->Files, c.files) << c.name;
      }
      EXPECT_EQ(libzipDisagreement(c.archive), "") << c.name;
    } else {
      EXPECT_EQ(got.err().message(), c.message) << c.name;
    }
  }
}

// unzip and Python's zipfile write some names otherwise than as their
// bytes: two entries that either writes to one path collide, each row one
// reading. Other readings are compared exactly, so that what `zip` writes
// for Ä.html and Î.html, whose CP437 readings differ in case only,
// validates. A segment unzip writes must be one a package may hold.
TEST(Parse, NamesCollideAsExtractorsReadThem) {
  constexpr std::uint16_t kUTF8 = 0x800;
  const std::string kTime = extraBlock(0x5455, std::string("\1\0\0\0\0", 5));
  struct Name {
    std::string name;
    std::uint8_t host = 3;  // Unix
    bool flagged = false;
    std::uint8_t version = 20;  // made by
    std::string extra = {};     // in both headers
  };
  // The files named so that their own manifest declares them; a name
  // ending in "/" is a directory entry.
  const auto archive = [](const std::vector<Name>& names) {
    FileSet files;
    for (const Name& n : names) {
      if (n.name.back() != '/') files[n.name] = n.name;
    }
    std::vector<CraftedEntry> entries{{"site-package.json", encodeManifest(manifestFor(files))}};
    for (const Name& n : names) {
      const bool dir = n.name.back() == '/';
      const std::uint16_t flags = n.flagged ? kUTF8 : 0;
      entries.push_back({.name = n.name,
                         .data = dir ? "" : n.name,
                         .host = n.host,
                         .attributes = (dir ? 040755u : 0100644u) << 16,
                         .localExtra = n.extra,
                         .centralExtra = n.extra,
                         .localFlags = flags,
                         .centralFlags = flags,
                         .version = n.version});
    }
    return craftZip(entries);
  };
  struct Case {
    std::string name;
    std::vector<Name> names;
    bool refused;
    std::string why = "duplicate or case-colliding archive entry";
  };
  const Case cases[] = {
      // é (C3 A9) is ├⌐ to Python.
      {"CP437, Python's reading of an unflagged name",
       {{"pages/\xc3\xa9.html"}, {"pages/\xe2\x94\x9c\xe2\x8c\x90.html", 3, true}}, true},
      // Ǹ (C7 B8) from MS-DOS is é to unzip: Ã©, C3 A9.
      {"CP850 to ISO-8859-1, unzip's reading of an MS-DOS name",
       {{"pages/\xc7\xb8.html", 0}, {"pages/\xc3\xa9.html", 3, true}}, true},
      {"the same from HPFS", {{"pages/\xc7\xb8.html", 6}, {"pages/\xc3\xa9.html", 3, true}}, true},
      {"the same from NTFS, version 5.0", {{"pages/\xc7\xb8.html", 11, false, 50}, {"pages/\xc3\xa9.html", 3, true}},
       true},
      {"NTFS of another version, which unzip keeps",
       {{"pages/\xc7\xb8.html", 11, false, 63}, {"pages/\xc3\xa9.html", 3, true}}, false},
      {"the same with the UTF-8 flag, which unzip heeds only with an extra field",
       {{"pages/\xc7\xb8.html", 0, true}, {"pages/\xc3\xa9.html", 3, true}}, true},
      // av\u00f3 and av\u00f4 (C3 B3, C3 B4) are both "av+\u00a6" to unzip.
      {"jar's flagged avó and avô, mapped onto one name",
       {{"pages/av\xc3\xb3.html", 0, true}, {"pages/av\xc3\xb4.html", 0, true}}, true},
      {"git archive's, with an extra field, written as they stand",
       {{"pages/av\xc3\xb3.html", 0, true, 0, kTime}, {"pages/av\xc3\xb4.html", 0, true, 0, kTime}}, false},
      // Under the C locale unzip writes a name it takes as UTF-8 with escapes.
      {"unzip's escapes, from the flag", {{"pages/#U00f3.html"}, {"pages/\xc3\xb3.html", 0, true, 0, kTime}}, true},
      // Under ISO-8859-1 it writes a character up to U+00FF as its byte,
      // and keeps the ÿ that a mapped 0x98 makes.
      {"git archive's Ã©.html beside zip's é.html, both C3 A9 under ISO-8859-1",
       {{"pages/\xc3\x83\xc2\xa9.html", 0, true, 0, kTime}, {"pages/\xc3\xa9.html", 3, false, 30, kTime}}, true},
      {"an MS-DOS avó.html beside a flagged av+¦.html, both av+ A6 under ISO-8859-1",
       {{"pages/av\xc3\xb3.html", 0}, {"pages/av+\xc2\xa6.html", 3, true, 30, kTime}}, true},
      {"an MS-DOS Ø.html beside a flagged +ÿ.html, both + FF under ISO-8859-1",
       {{"pages/\xc3\x98.html", 0}, {"pages/+\xc3\xbf.html", 3, true, 30, kTime}}, true},
      {"the same av+¦.html without an extra field, written as it stands",
       {{"pages/av\xc3\xb3.html", 0}, {"pages/av+\xc2\xa6.html", 3, true, 30}}, false},
      {"unzip's escapes, from a Unicode Path block",
       {{"pages/#U00f3.html"},
        {"pages/\xc3\xb3.html", 11, false, 20, unicodePath("pages/\xc3\xb3.html", "pages/\xc3\xb3.html")}},
       true},
      // Ø (C3 98): + and ÿ (0xFF), which unzip drops.
      {"unzip's reading ending in ASCII", {{"pages/\xc3\x98.html", 0, true}, {"pages/+.html"}}, true},
      // s and ޜ (DE 9C) are s and a combining dot below to unzip: ṣ in NFC.
      {"unzip's reading, in NFC", {{"pages/s\xde\x9c.html", 0, true}, {"pages/\xe1\xb9\xa3.html", 3, true}}, true},
      // Á (C3 81) and Ł (C5 81) are both "+ü" in ISO-8859-1, no UTF-8.
      {"two names unzip reads alike", {{"pages/\xc3\x81.html", 0}, {"pages/\xc5\x81.html", 0}}, true},
      {"the same two names from Unix, which unzip keeps", {{"pages/\xc3\x81.html"}, {"pages/\xc5\x81.html"}}, false},
      {"a directory read as a file's name", {{"pages/\xc3\xa9/"}, {"pages/\xe2\x94\x9c\xe2\x8c\x90", 3, true}}, true},
      {"Info-ZIP's Ä.html and Î.html, ├ä.html and ├Ä.html to Python",
       {{"pages/"}, {"pages/\xc3\x84.html"}, {"pages/\xc3\x8e.html"}}, false},
      {"flagged names from Unix, read as written",
       {{"pages/\xc3\xa9.html", 3, true}, {"pages/\xe2\x94\x9c\xe2\x8c\x90.html", 3, true}}, false},
      // U+0718 (DC 98) is "_" to unzip and U+0558 (D5 98) "i": folders a package may not hold.
      {"unzip's reading naming a forbidden folder", {{"pages/node\xdc\x98modules/a.html", 0}}, true,
       "forbidden file path"},
      {"the same for a directory entry", {{"pages/d\xd5\x98st/", 0, true}}, true, "forbidden file path"},
      {"the same names from Unix, read as written",
       {{"pages/node\xdc\x98modules/a.html"}, {"pages/d\xd5\x98st/", 3, true}}, false},
  };
  for (const auto& c : cases) {
    auto got = Parse(archive(c.names));
    if (c.refused) {
      EXPECT_EQ(got.err().message(), invalidText(c.why)) << c.name;
    } else {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.err().message();
    }
    // Either order: the later entry meets the earlier one's reading.
    std::vector<Name> reversed(c.names.rbegin(), c.names.rend());
    if (reversed.back().name == "pages/") std::rotate(reversed.begin(), reversed.end() - 1, reversed.end());
    EXPECT_EQ(Parse(archive(reversed)).ok(), !c.refused) << c.name << ", reversed";
  }
}

// The readings are what the tools on this machine write: each byte past
// ASCII in a name, extracted by unzip from an MS-DOS host and by Python.
TEST(Parse, ReadingsAreWhatUnzipAndPythonWrite) {
  if (::access("/usr/bin/unzip", X_OK) != 0 || std::system("python3 -c '' 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs /usr/bin/unzip and python3";
  }
  TempDir dir;
  std::vector<CraftedEntry> entries;
  for (int b = 0x80; b <= 0xff; ++b) {
    entries.push_back({.name = base::format("%02x-", b) + static_cast<char>(b), .data = "x", .host = 0});
  }
  dir.write("names.zip", craftZip(entries));
  const std::string zip = dir.join("names.zip");
  ASSERT_EQ(std::system(("/usr/bin/unzip -q " + zip + " -d " + dir.join("unzip")).c_str()), 0);
  ASSERT_EQ(std::system(("python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " +
                         zip + " " + dir.join("python"))
                            .c_str()),
            0);
  using reading = void (*)(std::string_view, std::string&);
  const reading unzip = [](std::string_view name, std::string& out) { oemReading(name, out, unzipCharset::ascii); };
  for (const auto& [tool, reading] : {std::pair{"unzip", unzip}, std::pair{"python", reading(&cp437Reading)}}) {
    auto written = base::readDirNames(dir.join(tool));
    ASSERT_TRUE(written.ok()) << written.err().message();
    std::set<std::string> want;
    std::string read;
    for (const CraftedEntry& e : entries) {
      reading(e.name, read);
      want.insert(read);
    }
    EXPECT_EQ(std::set<std::string>(written->begin(), written->end()), want) << tool;
  }
}

// Whether unzip maps a name, takes it as UTF-8 or leaves it is what the
// reader decides from the archive (zipEntryInfo::unzip): each shape here
// is extracted by the real unzip under a UTF-8 locale, under C and under
// ISO-8859-1 (a locale made in the test's folder; skipped, after the
// others, where localedef cannot make it), and must land where that
// decision says. The extra fields show which header counts: the 7-Zip
// shape's NTFS times are in the central one only, and a local one alone
// changes nothing.
TEST(Parse, UnzipReadsNamesAsDecided) {
  if (::access("/usr/bin/unzip", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/unzip";
  const std::string time = extraBlock(0x5455, std::string("\1\0\0\0\0", 5));
  const std::string ntfs =
      extraBlock(0x000a, std::string(4, '\0') + std::string("\1\0\x18\0", 4) + std::string(24, '\0'));
  struct Extra {
    const char* what;
    std::string local, central;  // "U" stands for a Unicode Path block, "u" for one of another CRC
  };
  const Extra extras[] = {{"none", "", ""},
                          {"timestamps", time, time},
                          {"NTFS times in the central header", "", ntfs},
                          {"timestamps in the local header", time, ""},
                          {"jar's marker", extraBlock(0xcafe, ""), extraBlock(0xcafe, "")},
                          {"Unicode Path", "U", "U"},
                          {"Unicode Path in the local header", "U", ""},
                          {"Unicode Path of another CRC", "u", "u"}};
  std::vector<CraftedEntry> entries;
  std::vector<std::string> shapes;
  for (const std::uint8_t host : {0, 3, 6, 11}) {
    for (const std::uint8_t version : {0, 20, 25, 26, 30, 40, 50, 63}) {
      for (const std::uint32_t attributes : {0x20u, 0100644u << 16}) {
        for (const bool flagged : {false, true}) {
          for (const Extra& x : extras) {
            // ó, ゲ and 😀, whose F0 9F 98 80 holds the byte unzip drops.
            const std::string name =
                base::format("pages/%04d-av\xc3\xb3\xe3\x82\xb2\xf0\x9f\x98\x80.html", entries.size());
            const auto block = [&](const std::string& kind) {
              if (kind == "U") return unicodePath(name, name);
              if (kind == "u") return unicodePath(name + "x", name);
              return kind;
            };
            const std::uint16_t flags = flagged ? 0x800 : 0;
            entries.push_back({.name = name, .data = "x", .host = host, .attributes = attributes,
                               .localExtra = block(x.local), .centralExtra = block(x.central),
                               .localFlags = flags, .centralFlags = flags, .version = version});
            shapes.push_back(base::format("host %d, version %d, attributes %#x, flag %d, extra: %s", host, version,
                                          attributes, flagged, x.what));
          }
        }
      }
    }
  }
  const std::string archive = craftZip(entries);
  auto reader = zipArchiveReader::open(archive);
  ASSERT_TRUE(reader.ok()) << reader.err().message();
  ASSERT_EQ((*reader)->entries().size(), entries.size());
  TempDir dir;
  dir.write("names.zip", archive);
  struct Locale {
    std::string name, env;
    std::optional<unzipCharset> charset;  // none: UTF-8
  };
  std::vector<Locale> locales{{"C.UTF-8", "LC_ALL=C.UTF-8", std::nullopt}, {"C", "LC_ALL=C", unzipCharset::ascii}};
  const std::string localeDir = dir.join("locale");
  const bool latin1 = std::system(("mkdir -p " + localeDir + " && localedef -i de_DE -f ISO-8859-1 " + localeDir +
                                   "/de_DE.ISO-8859-1 >/dev/null 2>&1")
                                      .c_str()) == 0;
  if (latin1) {
    locales.push_back({"de_DE.ISO-8859-1", "LOCPATH=" + localeDir + " LC_ALL=de_DE.ISO-8859-1", unzipCharset::latin1});
  }
  // Exit code 1 is a warning: a local name that reads otherwise.
  const auto extract = [&dir](const Locale& locale, const std::string& zip) {
    const std::string out = dir.join(locale.name + "-" + zip);
    const int rc = std::system(
        (locale.env + " /usr/bin/unzip -qq -o -d " + out + " " + dir.join(zip) + " 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= 1) << rc;
    auto written = base::readDirNames(out + "/pages");
    EXPECT_TRUE(written.ok()) << written.err().message();
    return written.ok() ? *written : std::vector<std::string>{};
  };
  for (const Locale& locale : locales) {
    SCOPED_TRACE(locale.name);
    std::map<std::string, std::string> byNumber;
    for (const std::string& w : extract(locale, "names.zip")) byNumber[w.substr(0, 4)] = "pages/" + w;
    std::string want;
    for (const zipEntryInfo& e : (*reader)->entries()) {
      switch (e.unzip) {
        case unzipName::bytes:
          want = e.name;
          break;
        case unzipName::oem:
          oemReading(e.name, want, locale.charset.value_or(unzipCharset::ascii));
          break;
        case unzipName::utf8:
          if (locale.charset) {
            ASSERT_TRUE(escapedReading(e.name, want, *locale.charset));
          } else {
            want = e.name;
          }
          break;
      }
      EXPECT_EQ(byNumber[std::string(e.name.substr(6, 4))], want) << shapes[e.position];
    }
  }
  if (!latin1) GTEST_SKIP() << "localedef cannot make de_DE.ISO-8859-1";

  // The pairs of NamesCollideAsExtractorsReadThem that ISO-8859-1 alone
  // joins, which validate refuses: one file each.
  const auto flagged = [&time](std::string name, std::uint8_t host, std::uint8_t version) {
    return CraftedEntry{.name = std::move(name), .data = "x", .host = host, .localExtra = time, .centralExtra = time,
                        .localFlags = 0x800, .centralFlags = 0x800, .version = version};
  };
  const auto dos = [](std::string name) { return CraftedEntry{.name = std::move(name), .data = "x", .host = 0}; };
  dir.write("pairs.zip", craftZip({flagged("pages/1-\xc3\x83\xc2\xa9.html", 0, 0),
                                   {.name = "pages/1-\xc3\xa9.html", .data = "x", .localExtra = time,
                                    .centralExtra = time, .version = 30},
                                   dos("pages/2-av\xc3\xb3.html"), flagged("pages/2-av+\xc2\xa6.html", 3, 30),
                                   dos("pages/3-\xc3\x98.html"), flagged("pages/3-+\xc3\xbf.html", 3, 30)}));
  EXPECT_EQ(extract(locales.back(), "pairs.zip"),
            (std::vector<std::string>{"1-\xc3\xa9.html", "2-av+\xa6.html", "3-+\xff.html"}));
}

// Each name as the common writers shape it, beside every other: validate
// refuses a pair exactly when one extractor writes both to one path. The
// extractors are the real ones: unzip under a UTF-8 locale, under C and
// under ISO-8859-1, and Python's zipfile, each extracting every pair into
// a folder of its own; the bytes stand for every other extractor. Two
// names meet as each view compares them: the same path, names equal in
// NFC, or both names as written under one case key. (7-Zip's Windows
// shape reads as git archive's in every view.)
TEST(Parse, RefusedExactlyWhereOneExtractorJoinsThePair) {
  if (::access("/usr/bin/unzip", X_OK) != 0 || std::system("python3 -c '' 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs /usr/bin/unzip and python3";
  }
  // Some 15,000 files are written: in memory where the machine has a
  // tmpfs, as a loaded disk takes ten times as long.
  struct Scratch {
    std::string path;
    Scratch() {
      auto made = base::makeTempDir(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "", "sitepackage-test-*");
      EXPECT_TRUE(made.ok()) << made.err().message();
      path = made.ok() ? *made : "/nonexistent";
    }
    ~Scratch() { (void)base::removeAll(path); }
    std::string join(const std::string& rel) const { return path + "/" + rel; }
    void write(const std::string& rel, const std::string& data) const {
      ASSERT_FALSE(base::createExclusive(join(rel), data, 0644));
    }
  } dir;
  const std::string localeDir = dir.join("locale");
  if (std::system(("mkdir -p " + localeDir + " && localedef -i de_DE -f ISO-8859-1 " + localeDir +
                   "/de_DE.ISO-8859-1 >/dev/null 2>&1")
                      .c_str()) != 0) {
    GTEST_SKIP() << "localedef cannot make de_DE.ISO-8859-1";
  }
  const std::string time = extraBlock(0x5455, std::string("\1\0\0\0\0", 5));
  struct Shape {
    const char* writer;
    std::uint8_t host, version;
    bool flagged;
    std::string localExtra, centralExtra;
  };
  const Shape shapes[] = {
      {"zip", 3, 30, false, time, time},
      {"git archive", 0, 0, true, time, time},
      {"jar", 0, 20, true, "", ""},
      {"MS-DOS", 0, 20, false, "", ""},
      {"flagged from Unix without an extra field", 3, 20, true, "", ""},
  };
  const std::string texts[] = {
      "\xc3\xa9",                  // é
      "\xc3\x83\xc2\xa9",          // Ã©
      "\xc3\x89",                  // É
      "e\xcc\x81",                 // é decomposed
      "\xc7\xb8",                  // Ǹ, é from MS-DOS to unzip
      "\xe2\x94\x9c\xe2\x8c\x90",  // ├⌐, é to Python without the flag
      "#U00e9",                    // é to unzip under C
      "av\xc3\xb3",                // avó
      "av\xc3\xb4",                // avô
      "av+\xc2\xa6",               // av+¦
      "\xc3\x98",                  // Ø
      "+\xc3\xbf",                 // +ÿ
      "+",
  };
  struct Named {
    std::string name;  // below the pair's folder
    const Shape* shape;
  };
  std::vector<Named> named;
  for (const Shape& shape : shapes) {
    for (const std::string& text : texts) named.push_back({text + ".html", &shape});
  }
  const auto entry = [](const std::string& path, const Shape& s) {
    const std::uint16_t flags = s.flagged ? 0x800 : 0;
    return CraftedEntry{.name = path, .data = path, .host = s.host, .localExtra = s.localExtra,
                        .centralExtra = s.centralExtra, .localFlags = flags, .centralFlags = flags,
                        .version = s.version};
  };
  struct Pair {
    const Named *a, *b;
    std::string folder;
    bool refused;
  };
  std::vector<Pair> pairs;
  std::vector<CraftedEntry> all;
  for (std::size_t i = 0; i < named.size(); ++i) {
    for (std::size_t j = i + 1; j < named.size(); ++j) {
      if (named[i].name == named[j].name) continue;  // one path in every view
      Pair p{&named[i], &named[j], base::format("pages/%04d/", static_cast<int>(pairs.size())), false};
      FileSet files{{p.folder + p.a->name, p.folder + p.a->name}, {p.folder + p.b->name, p.folder + p.b->name}};
      auto got = Parse(craftZip({{"site-package.json", encodeManifest(manifestFor(files))},
                                 entry(p.folder + p.a->name, *p.a->shape), entry(p.folder + p.b->name, *p.b->shape)}));
      if (!got.ok()) {
        ASSERT_EQ(got.err().message(), invalidText("duplicate or case-colliding archive entry"))
            << p.a->shape->writer << " " << p.a->name << ", " << p.b->shape->writer << " " << p.b->name;
      }
      p.refused = !got.ok();
      all.push_back(entry(p.folder + p.a->name, *p.a->shape));
      all.push_back(entry(p.folder + p.b->name, *p.b->shape));
      pairs.push_back(std::move(p));
    }
  }
  dir.write("pairs.zip", craftZip(all));
  const std::string zip = dir.join("pairs.zip");
  struct Extractor {
    const char* what;
    std::string folder, command;
  };
  const std::string python = "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])'";
  const Extractor extractors[] = {
      {"unzip, C.UTF-8", dir.join("utf8"), "LC_ALL=C.UTF-8 /usr/bin/unzip -qq -o -d"},
      {"unzip, C", dir.join("c"), "LC_ALL=C /usr/bin/unzip -qq -o -d"},
      {"unzip, ISO-8859-1", dir.join("latin1"),
       "LOCPATH=" + localeDir + " LC_ALL=de_DE.ISO-8859-1 /usr/bin/unzip -qq -o -d"},
      {"Python", dir.join("python"), "LC_ALL=C.UTF-8 " + python + " " + zip},
  };
  // All four at once; unzip's 1 is a warning: a local name that reads
  // otherwise.
  std::string script = "failed=0 pids=; ";
  for (const Extractor& x : extractors) {
    const bool unzip = x.command.ends_with("-d");
    script += unzip ? x.command + " " + x.folder + " " + zip : x.command + " " + x.folder;
    script += " 2>/dev/null & pids=\"$pids $!\"; ";
  }
  script += "for pid in $pids; do wait $pid; [ $? -le 1 ] || failed=1; done; exit $failed";
  ASSERT_EQ(std::system(("sh -c '" + base::replaceAll(script, "'", "'\\''") + "'").c_str()), 0);
  std::size_t refused = 0;
  std::string nfcA, nfcB;
  for (const Pair& p : pairs) {
    bool joined = pathCollisionKey(p.a->name) == pathCollisionKey(p.b->name);
    std::string by = joined ? "the bytes" : "";
    for (const Extractor& x : extractors) {
      if (joined) break;
      auto written = base::readDirNames(x.folder + "/" + p.folder);
      ASSERT_TRUE(written.ok()) << written.err().message();
      ASSERT_GE(written->size(), 1u);
      if (written->size() == 2) {
        const std::string& a = (*written)[0];
        const std::string& b = (*written)[1];
        nfcForm(a, nfcA);
        nfcForm(b, nfcB);
        const bool asWritten = (a == p.a->name || a == p.b->name) && (b == p.a->name || b == p.b->name);
        if (nfcA != nfcB && !(asWritten && pathCollisionKey(a) == pathCollisionKey(b))) continue;
      }
      joined = true;
      by = x.what;
    }
    refused += joined ? 1 : 0;
    EXPECT_EQ(p.refused, joined) << p.a->shape->writer << " " << ::testing::PrintToString(p.a->name) << " beside "
                                 << p.b->shape->writer << " " << ::testing::PrintToString(p.b->name)
                                 << (joined ? ", joined by " + by : "");
  }
  // Most pairs stand apart; the rest are joined by some view.
  EXPECT_GT(refused, 100u);
  EXPECT_LT(refused, pairs.size() / 2);
}

// Archives of the common tools, packing one small package as users pack
// it (testdata/tools/make.sh): each validates, with the same files.
TEST(Parse, CommonToolArchivesValidate) {
  auto own = Parse(testdataFile("tools/own.zip"));
  ASSERT_TRUE(own.ok()) << own.err().message();
  for (const char* name : {"7z", "bsdtar", "bsdtar-pipe", "bsdtar-store", "bsdtar-zip64", "bsdtar-zip64-pipe",
                           "git-archive", "jar", "python-deflated", "python-stored", "python-streamed",
                           "python-windows", "python-zip64", "zip-0", "zip-D", "zip-X", "zip-fd", "zip-fz",
                           "zip-pipe", "zip-r", "zip-z"}) {
    auto got = Parse(testdataFile(std::string("tools/") + name + ".zip"));
    ASSERT_TRUE(got.ok()) << name << ": " << got.err().message();
    EXPECT_EQ(got->Files, own->Files) << name;
  }
}

// A package whose last file is a zip (templates/inner.zip), packed by ten
// packers (testdata/tools/make.sh): `zip -r`, `-rX`, `-r -fd`, `-r -fz`
// and into a pipe, 7-Zip, bsdtar with deflate and with store, Python's
// zipfile stored and deflated; the inner zip empty (22 bytes, as Python
// writes one), in ZIP64 form (`zip -fz`), of one small file, or a copy of
// a built package. Each validates exactly where libzip reads the
// package's own directory. The empty zip's end record names an empty
// directory, which libzip reads and measures as reaching nowhere: it
// takes it only where it finds one of the package's local headers
// inconsistent, in the packages of bsdtar's store, `zip -fd`, `-fz` and
// into a pipe. The other inner zips' end records name nothing here. The
// verdicts are the same in every time zone.
TEST(Parse, LastFileZipRefusedExactlyWhereLibzipReadsAnotherDirectory) {
  expectZonesInstalled();
  const std::set<std::string> refused{"empty-bsdtar-store", "empty-zip-fd", "empty-zip-fz", "empty-zip-pipe"};
  for (const std::string zone : {"UTC", "Europe/Helsinki", "America/New_York"}) {
    SCOPED_TRACE(zone);
    testing::inTimeZone in(zone);
    for (const std::string inner : {"empty", "zip64", "one", "package"}) {
      std::optional<FileSet> files;  // of the first package taken
      for (const std::string packer : {"zip-r", "zip-rX", "zip-fd", "zip-fz", "zip-pipe", "7z", "bsdtar",
                                       "bsdtar-store", "python-stored", "python-deflated"}) {
        const std::string name = inner + "-" + packer;
        SCOPED_TRACE(name);
        const std::string archive = testdataFile("tools/last/" + name + ".zip");
        auto own = readZipLayout(archive, SIZE_MAX, otherEndRecords::ignored);
        ASSERT_TRUE(own.ok()) << own.err().message();
        const std::string libzip = testing::libzipReadsOtherwise(archive, *own);
        auto got = Parse(archive);
        EXPECT_EQ(got.ok(), libzip.empty()) << libzip;
        EXPECT_EQ(got.ok(), refused.count(name) == 0);
        if (!got.ok()) {
          EXPECT_EQ(got.err().message(), invalidText("archive holds more than one end record"));
          continue;
        }
        ASSERT_EQ(got->Files.count("templates/inner.zip"), 1u);
        if (!files) files = got->Files;
        EXPECT_EQ(got->Files, *files);
      }
    }
  }
}

// Every archive our reading takes reads alike to libzip, entry for entry
// and byte for byte: the tools' archives, the golden one and the fuzz
// seeds (the fuzz target holds the same against every input it makes).
TEST(Parse, LibzipReadsWhatWeTakeAlike) {
  std::vector<std::string> names{"golden.zip"};
  for (const std::string folder : {"tools", "tools/last", "fuzz/corvi_sitepackage_fuzz"}) {
    auto listed = base::readDirNames(std::string(CORVI_SITEPACKAGE_TESTDATA) + "/" + folder);
    ASSERT_TRUE(listed.ok()) << folder;
    for (const std::string& n : *listed) {
      if (n.ends_with(".zip")) names.push_back(folder + "/" + n);
    }
  }
  std::size_t taken = 0;
  for (const std::string& name : names) {
    const std::string archive = testdataFile(name);
    taken += readZipLayout(archive, SIZE_MAX).ok() ? 1 : 0;
    EXPECT_EQ(libzipDisagreement(archive), "") << name;
  }
  EXPECT_GT(taken, 40u);
}

// A package whose pages hold names unzip would write to one path if it
// mapped them from the OEM code page (avó.html and avô.html, có, cò and cô,
// szúr and szűr, ゲーム and ズーム), and é.html beside Ã©.html, which unzip
// writes apart in every locale (under ISO-8859-1 as E9 and C3 A9), packed
// by the common tools (testdata/tools/make.sh): git archive's, 7-Zip's and
// 7-Zip's Windows shape, flagged with an extra field, validate as zip's
// does; jar's flagged names without one are mapped, and unzip writes each
// OEM pair to one file.
TEST(Parse, CommonToolArchivesOfPairsUnzipCouldJoin) {
  auto own = Parse(testdataFile("tools/pairs-own.zip"));
  ASSERT_TRUE(own.ok()) << own.err().message();
  for (const char* name : {"git-archive", "7z", "7z-windows", "zip"}) {
    auto got = Parse(testdataFile(std::string("tools/pairs-") + name + ".zip"));
    ASSERT_TRUE(got.ok()) << name << ": " << got.err().message();
    EXPECT_EQ(got->Files, own->Files) << name;
  }
  EXPECT_EQ(Parse(testdataFile("tools/pairs-jar.zip")).err().message(),
            invalidText("duplicate or case-colliding archive entry"));
}

TEST(Parse, Refusals) {
  const std::string manifest = encodeManifest(manifestFor(kFiles));
  Manifest wrongSize = manifestFor(kFiles);
  wrongSize.Files[0].Size = 4;
  Manifest wrongDigest = manifestFor(kFiles);
  wrongDigest.Files[1].SHA256 = std::string(64, 'f');
  FileSet missing = kFiles;
  missing["pages/c.html"] = "gamma";
  const std::string theme =
      R"({"key":"light","kind":"theme","label":"Light","targetSlot":"mail","theme":{"status":"active",)"
      R"("name":"Light","colorPrimary":"#000","colorAccent":"#111","colorText":"#222","colorBackground":"#fff"}})";
  const FileSet kCatalogFiles{{"theme-components/components.json", "[" + theme + "]"}};
  Manifest v3Array = manifestFor(kCatalogFiles);
  v3Array.SchemaVersion = "site-package-v3";
  v3Array.RequiredCapabilities = {"sitepackage.theme-components.v3"};
  const FileSet kFragmentFiles{
      {"theme-components/a.html", "A"},
      {"theme-components/components.json",
       R"([{"key":"doc","kind":"document","label":"Doc","document":{"documentType":"d","locale":"de",)"
       R"("htmlFile":"theme-components/a.html","fragments":["theme-components/a.html"]}}])"}};
  Manifest v2Fragments = manifestFor(kFragmentFiles);
  v2Fragments.SchemaVersion = "site-package-v2";
  v2Fragments.RequiredCapabilities = {"sitepackage.components.v2"};

  struct Case {
    std::string name;
    std::string archive;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", rawZip(entriesFor(manifest, kFiles)), ""},
      {"not a zip", "PK\x03\x04 not really", invalidText("archive is not a zip")},
      {"empty input", "", invalidText("archive is not a zip")},
      {"case-colliding pair",
       rawZip({{"site-package.json", manifest}, {"pages/A.html", "x"}, {"pages/a.html", "x"}}),
       invalidText("duplicate or case-colliding archive entry")},
      {"unsafe entry name", rawZip({{"site-package.json", manifest}, {"pages/../x", "x"}}),
       invalidText("unsafe file path")},
      {"symlink entry", rawZip({{"site-package.json", manifest}, {"pages/l", "a.html", 0120777}}),
       invalidText("archive contains non-regular entry")},
      {"directory entries ignored",
       rawZip({{"site-package.json", manifest}, {"pages/", "", 040755}, {"pages/a.html", "alpha"},
               {"public/", "", 040755}, {"pages/b.html", "beta"}}),
       ""},
      {"manifest missing", rawZip({{"pages/a.html", "alpha"}}), invalidText("manifest is missing")},
      {"manifest not JSON", rawZip(entriesFor("{", kFiles)), invalidText("manifest is invalid")},
      {"unknown manifest member",
       rawZip(entriesFor(manifest.substr(0, manifest.size() - 2) + ",\"signature\":\"x\"}\n", kFiles)),
       invalidText("manifest is invalid")},
      {"trailing manifest data", rawZip(entriesFor(manifest + "{}", kFiles)),
       invalidText("trailing manifest data")},
      {"manifest check", rawZip(entriesFor(encodeManifest(manifestFor({})), kFiles)),
       invalidText("files must not be empty")},
      {"undeclared entry", rawZip(entriesFor(manifest, missing)),
       invalidText("archive entries do not match manifest")},
      {"declared file missing",
       rawZip({{"site-package.json", manifest}, {"pages/a.html", "alpha"}, {"pages/c.html", "beta"}}),
       invalidText("declared file is missing")},
      {"size mismatch", rawZip(entriesFor(encodeManifest(wrongSize), kFiles)),
       invalidText("declared file size mismatch")},
      {"digest mismatch", rawZip(entriesFor(encodeManifest(wrongDigest), kFiles)),
       invalidText("declared file digest mismatch")},
      {"CRC damaged", damageCRC(rawZip(entriesFor(manifest, kFiles)), "pages/b.html"),
       invalidText("archive entry cannot be read")},
      {"unknown compression method", withMethod(rawZip(entriesFor(manifest, kFiles)), "pages/b.html", 99),
       invalidText("archive entry cannot be opened")},
      {"unknown compression method of the manifest",
       withMethod(rawZip(entriesFor(manifest, kFiles)), "site-package.json", 99),
       invalidText("archive entry cannot be opened")},
      {"CRC damaged manifest", damageCRC(rawZip(entriesFor(manifest, kFiles)), "site-package.json"),
       invalidText("archive entry cannot be read")},
      {"v1 theme path", rawZip(entriesFor(encodeManifest(manifestFor({{"theme-components/x.svg", "x"}})),
                                          {{"theme-components/x.svg", "x"}})),
       invalidText("unsupported source directory")},
      {"v3 with array catalog", rawZip(entriesFor(encodeManifest(v3Array), kCatalogFiles)),
       invalidText("component catalog version mismatch")},
      {"unresolved fragments", rawZip(entriesFor(encodeManifest(v2Fragments), kFragmentFiles)),
       invalidText("archive contains unresolved authoring fragments")},
      {"lock contract", rawZip(entriesFor(encodeManifest(manifestFor({{"corvane-site-dependencies.lock.json", "{}"}})),
                                          {{"corvane-site-dependencies.lock.json", "{}"}})),
       invalidText("dependency lock requires package.json")},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.archive);
    if (c.message.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().message();
      EXPECT_EQ(got->Files, kFiles) << c.name;
      EXPECT_EQ(got->Archive, c.archive) << c.name;
    } else {
      EXPECT_EQ(got.err().message(), c.message) << c.name;
    }
  }
}

TEST(Parse, ArchiveLimit) {
  std::string big(52'428'801, '\0');
  EXPECT_EQ(Parse(big).err().message(), tooLargeText("archive exceeds limit"));
  big.pop_back();
  EXPECT_EQ(Parse(big).err().message(), invalidText("archive is not a zip"));
}

TEST(Parse, EntryOverLimitRefusedBeforeReading) {
  const std::string huge(10'485'761, 'a');  // compresses to a few KiB
  const FileSet files{{"public/huge.bin", huge}};
  auto got = Parse(rawZip(entriesFor(encodeManifest(manifestFor({{"public/huge.bin", ""}})), files)));
  // The manifest declares size 0, so the size comparison fails first;
  // a manifest entry over the limit shows the read limit itself.
  EXPECT_EQ(got.err().message(), invalidText("declared file size mismatch"));
  auto bigManifest = Parse(rawZip({{"site-package.json", huge}}));
  EXPECT_EQ(bigManifest.err().message(), tooLargeText("file exceeds limit"));
}

// One figure of /proc/self/status, in bytes; 0 when it cannot be read.
std::size_t statusBytes(std::string_view field) {
  auto status = base::readFile("/proc/self/status");
  if (!status.ok()) return 0;
  const std::size_t at = status->find(std::string(field) + ":");
  return at == std::string::npos ? 0 : std::stoull(status->substr(at + field.size() + 1)) * 1024;
}

// Directory entries cost nothing past their own check: validating an
// archive of 200,000 of them holds the archive, which Parse takes over,
// and little else, where each once kept records of its own (over 400
// bytes each) and libzip's.
TEST(Parse, DirectoryEntriesAreKeptNowhere) {
  if (testsupport::kSanitizer) GTEST_SKIP() << "the sanitizer's allocator holds freed memory back";
  std::string zip;
  {
    std::vector<CraftedEntry> entries{
        {"site-package.json", encodeManifest(manifestFor(kFiles))}, {"pages/a.html", "alpha"}, {"pages/b.html", "beta"}};
    for (int i = 0; i < 200'000; ++i) entries.push_back({"pages/d" + std::to_string(i) + "/", "", 3, 040755u << 16});
    zip = withZip64End(craftZip(entries), "", entries.size());
  }
  ::malloc_trim(0);
  // The peak from here on (writing 5 resets it).
  {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    const bool reset = fd >= 0 && ::write(fd, "5", 1) == 1;
    if (fd >= 0) ::close(fd);
    if (!reset) GTEST_SKIP() << "the kernel cannot reset the peak resident memory";
  }
  const std::size_t before = statusBytes("VmRSS");
  auto got = Parse(std::move(zip));
  const std::size_t peak = statusBytes("VmHWM");
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(got->Files, kFiles);
  ASSERT_GT(before, 0u);
  EXPECT_LT(peak - before, std::size_t{16} << 20) << "resident before " << before << ", peak " << peak;
}

// The heap is sized from the estimate before the build walks the project:
// it looks at what the build would read and no further, so a project past
// the file-count limit is refused as fast as the build walk refuses it.
TEST(EstimateBuildMemory, CountsWhatTheBuildWouldReadAndStopsAtTheFileLimit) {
  struct estimateCase {
    std::string name;
    int files;  // of one byte each, in pages/
    std::int64_t unpacked;
  };
  const int limit = static_cast<int>(kMaxFiles);
  const estimateCase cases[] = {
      {"at the limit", limit, limit},
      {"past the limit", limit + 1000, limit},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(".git/objects/x", "left out");
    dir.write("README.md", "dropped");
    for (int i = 0; i < c.files; ++i) dir.write("pages/f" + std::to_string(i), "x");
    const buildMemory need = estimateBuildMemory(dir.path());
    EXPECT_EQ(need.unpacked, c.unpacked) << c.name;
    EXPECT_GE(need.archive, need.unpacked) << c.name;
  }
}

// Go's writer names the limit of the name field; `sites package build`
// passes the writer's error on.
TEST(ZipWriter, NameLongerThanItsFieldIsRefused) {
  zipArchiveWriter writer(1);
  writeZipEntry(writer, "pages/" + std::string(65530, 'a'), std::string_view("x"));
  EXPECT_EQ(writer.finish().err().message(), "zip: FileHeader.Name too long");
}

TEST(Digest, KnownValue) {
  EXPECT_EQ(digestBytes("abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace corvi::sitepackage
