// The local Site Package commands (init, validate, build) as a user runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "tests/support/process_fixture.h"
#include "tests/support/sanitizer.h"

namespace corvi::testsupport {
namespace {

// A document whose body is composed from a fragment, and a theme.
const char* const kComponents = R"([
  {"key": "invoice", "kind": "document", "label": "Invoice",
   "document": {"documentType": "invoice", "locale": "de", "htmlFile": "theme-components/invoice.html",
                "fragments": ["theme-components/legal.html"]}},
  {"key": "light", "kind": "theme", "label": "Light", "targetSlot": "mail",
   "theme": {"status": "active", "name": "Light", "colorPrimary": "#000", "colorAccent": "#111",
             "colorText": "#222", "colorBackground": "#fff"}}
])";

// The same with a footer bound to a document slot: the V3 object form.
const std::string kCatalogV3 = R"({
  "components": [
    {"key": "footer", "kind": "footer", "label": "Footer",
     "footer": {"templates": [{"target": "document", "locale": "", "htmlFile": "theme-components/footer.html"}]}},
    {"key": "invoice", "kind": "document", "label": "Invoice",
     "document": {"documentType": "invoice", "locale": "de", "htmlFile": "theme-components/invoice.html",
                  "fragments": ["theme-components/legal.html"]}}
  ],
  "profileSlots": [{"key": "invoice", "kind": "document", "label": "Invoice"}],
  "bindings": [{"key": "invoice-footer", "profileSlot": "invoice", "field": "footer", "component": "footer"}]
})";

void writeProject(const std::string& root, const std::string& catalog) {
  writeFile(root + "/pages/index.html", "<h1>Shop</h1>\n");
  writeFile(root + "/theme-components/components.json", catalog);
  writeFile(root + "/theme-components/invoice.html", "<h1>Invoice</h1>");
  writeFile(root + "/theme-components/legal.html", "<p>Legal</p>");
  writeFile(root + "/theme-components/footer.html", "<p>{{field \"Brand.Label\"}}</p>");
  writeFile(root + "/README.md", "left out\n");
}

// `corvi sites package ...`, each case in a working directory of its own.
struct SitePackage : corviProcessTest {
  SitePackage() { leadingArgs = {"sites", "package"}; }

  // A fresh directory under the sandbox that later runs work in.
  std::string caseDir(std::size_t index) {
    workDir = sandbox.path("case" + std::to_string(index));
    makeDirs(workDir);
    return workDir;
  }
  RunResult init(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"init", "project", "--publisher", " acme ", "--site", "shop", "--license", "MIT"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
};

// The archive's manifest text, read with the system's unzip.
std::optional<std::string> manifestOf(const std::string& archive) {
  if (!fileExists("/usr/bin/unzip")) return std::nullopt;
  RunResult r = runProgram({.argv = {"/usr/bin/unzip", "-p", archive, "site-package.json"}, .env = {}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST_F(SitePackage, InitBuildValidate) {
  struct Case {
    std::string catalog;
    std::string schema;
    std::string capabilities;
  };
  const Case cases[] = {
      {kCatalogV3, "site-package-v3",
       "\"requiredCapabilities\": [\n    \"a\",\n    \"b\",\n    \"sitepackage.theme-components.v3\"\n  ]"},
      {kComponents, "site-package-v2",
       "\"requiredCapabilities\": [\n    \"a\",\n    \"b\",\n    \"sitepackage.components.v2\"\n  ]"},
  };
  for (const auto& c : cases) {
    const std::string dir = caseDir(&c - cases);
    writeProject(dir + "/project", c.catalog);

    RunResult r = init({"--required-capability", "b, a", "--required-capability", "a"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Site Package initialized: acme/shop\n");
    EXPECT_EQ(r.err, "");
    const std::string metadata = dir + "/project/.corvi/site-package.json";
    EXPECT_EQ(fileMode(dir + "/project/.corvi"), 0700);
    EXPECT_EQ(fileMode(metadata), 0600);
    EXPECT_NE(readFile(metadata).value_or("").find("\"requiredCapabilities\": [\n    \"a\",\n    \"b\"\n  ]\n}\n"),
              std::string::npos);

    r = run({"build", "project", "--version", " 1.2.0 "});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Site Package saved: acme-shop-1.2.0.zip\n");
    const std::string archive = dir + "/acme-shop-1.2.0.zip";
    EXPECT_EQ(fileMode(archive), 0600);
    if (auto manifest = manifestOf(archive)) {
      EXPECT_NE(manifest->find("\"schemaVersion\": \"" + c.schema + "\""), std::string::npos) << *manifest;
      EXPECT_NE(manifest->find(c.capabilities), std::string::npos) << *manifest;
    }

    // Five files: the page, the catalog and three component sources.
    r = run({"validate", "acme-shop-1.2.0.zip"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Site Package valid: acme/shop@1.2.0 (5 files)\n");
    r = run({"validate", "project"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Site sources valid: acme/shop (5 files)\n");

    // The same bytes again, under a directory that build creates.
    r = run({"build", "project", "--version", "1.2.0", "--output", "out/pkg.zip "});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Site Package saved: out/pkg.zip \n");
    EXPECT_EQ(fileMode(dir + "/out"), 0700);
    EXPECT_EQ(readFile(dir + "/out/pkg.zip"), readFile(archive));
  }
}

TEST_F(SitePackage, Refusals) {
  // Each setup prepares the case's working directory.
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> setup;
    std::vector<std::string> args;
    std::string err;
  };
  const auto project = [](const std::string& dir) { writeProject(dir + "/project", kComponents); };
  const auto initialized = [this, project](const std::string& dir) {
    project(dir);
    ASSERT_EQ(init().exitCode, 0);
  };
  const Case cases[] = {
      {"metadata missing", project, {"build", "project", "--version", "1.0.0"},
       "fatal: local Site Package metadata is missing\n"
       "hint: run `corvi sites package init` in the project first\n"},
      {"metadata exists", initialized,
       {"init", "project", "--publisher", "acme", "--site", "shop", "--license", "MIT"},
       "fatal: local Site Package metadata already exists\nhint: pass --force to replace it deliberately\n"},
      {"publisher", project, {"init", "project", "--publisher", "Acme", "--site", "shop", "--license", "MIT"},
       "fatal: --publisher must be a lowercase Site coordinate\n"},
      {"custom licence without file", project,
       {"init", "project", "--publisher", "acme", "--site", "shop", "--license", "LicenseRef-Custom"},
       "fatal: local Site Package metadata is invalid: invalid site package: custom license requires a file\n"},
      {"not a directory", project,
       {"init", "project/pages/index.html", "--publisher", "acme", "--site", "shop", "--license", "MIT"},
       "fatal: Site project must be an existing directory\n"},
      {"no version", initialized, {"build", "project"}, "fatal: --version must be a semantic version\n"},
      {"not an archive", initialized, {"validate", "project/pages/index.html"},
       "fatal: invalid site package: archive is not a zip\n"},
      {"footer in an array catalog",
       [initialized](const std::string& dir) {
         initialized(dir);
         writeFile(dir + "/project/theme-components/components.json",
                   R"([{"key": "footer", "kind": "footer", "label": "Footer", "footer": {"templates": [)"
                   R"({"target": "document", "locale": "", "htmlFile": "theme-components/footer.html"}]}}])");
       },
       {"validate", "project"}, "fatal: invalid site package: component requires V3\n"},
      {"fragment used twice",
       [initialized](const std::string& dir) {
         initialized(dir);
         std::string catalog = kComponents;
         const std::string one = R"(["theme-components/legal.html"])";
         catalog.replace(catalog.find(one), one.size(),
                         R"(["theme-components/legal.html", "theme-components/legal.html"])");
         writeFile(dir + "/project/theme-components/components.json", catalog);
       },
       {"build", "project", "--version", "1.0.0"},
       "fatal: invalid site package: composition fragments must be unique immutable source files\n"},
  };
  for (const auto& c : cases) {
    const std::string dir = caseDir(&c - cases);
    c.setup(dir);
    const auto metadataBefore = readFile(dir + "/project/.corvi/site-package.json");
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(readFile(dir + "/project/.corvi/site-package.json"), metadataBefore) << c.name;
    EXPECT_FALSE(fileExists(dir + "/acme-shop-1.0.0.zip")) << c.name;
  }
}

// An --output that can never take the archive fails before the project is
// read or built: no directory made for it, and the save's error even where
// the build would have failed on its own.
TEST_F(SitePackage, AnOutputThatCanNeverTakeTheArchiveFailsBeforeTheBuild) {
  struct Case {
    std::string name;
    bool initialized;
    std::string output;
    std::string err;
  };
  const Case cases[] = {
      {"missing directories, trailing slash", true, "missing/dir/", "fatal: open missing/dir/: is a directory\n"},
      {"parent is a file, build would fail", false, "notes.txt/pkg.zip",
       "fatal: mkdir notes.txt: not a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = caseDir(&c - cases);
    writeProject(dir + "/project", kComponents);
    writeFile(dir + "/notes.txt", "notes");
    if (c.initialized) {
      ASSERT_EQ(init().exitCode, 0);
    }
    RunResult r = run({"build", "project", "--version", "1.0.0", "--output", c.output});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fileExists(dir + "/missing"));
    EXPECT_EQ(readFile(dir + "/notes.txt"), "notes");
  }
}

// The metadata file is read as every project file is: a regular file, not
// through a link, never waited on, at most 10 MiB. A run that hangs or
// reads without end is killed by the timeout and fails the case.
TEST_F(SitePackage, MetadataIsOnlyABoundedRegularFile) {
  timeout = std::chrono::seconds(10);
  const std::string notRegular = "fatal: local Site Package metadata must be a regular file\n";
  struct Case {
    std::string name;
    std::function<void(const std::string& metadata)> replace;  // the written metadata is in place
    std::string err;
  };
  // Moves the written metadata aside, to "<metadata>.real".
  const auto aside = [](const std::string& m) { ASSERT_EQ(::rename(m.c_str(), (m + ".real").c_str()), 0); };
  int idleWriter = -1;
  const Case cases[] = {
      {"link to /dev/zero",
       [aside](const std::string& m) {
         aside(m);
         ASSERT_EQ(::symlink("/dev/zero", m.c_str()), 0);
       },
       notRegular},
      {"FIFO",
       [aside](const std::string& m) {
         aside(m);
         ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0);
       },
       notRegular},
      {"FIFO with an idle writer",
       [aside, &idleWriter](const std::string& m) {
         aside(m);
         ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0);
         idleWriter = ::open(m.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(idleWriter, 0);
       },
       notRegular},
      {"link to a regular file",
       [aside](const std::string& m) {
         aside(m);
         ASSERT_EQ(::symlink((m + ".real").c_str(), m.c_str()), 0);
       },
       notRegular},
      {"directory",
       [aside](const std::string& m) {
         aside(m);
         makeDirs(m);
       },
       notRegular},
      {"past 10 MiB",  // valid JSON first: what follows the first value is not examined
       [](const std::string& m) { ASSERT_EQ(::truncate(m.c_str(), (off_t{10} << 20) + 1), 0); },
       "fatal: local Site Package metadata exceeds the limit of 10 MiB\n"},
  };
  for (const auto& c : cases) {
    const std::string dir = caseDir(&c - cases);
    writeProject(dir + "/project", kComponents);
    ASSERT_EQ(init().exitCode, 0) << c.name;
    c.replace(dir + "/project/.corvi/site-package.json");
    for (const auto& args : {std::vector<std::string>{"validate", "project"},
                             std::vector<std::string>{"build", "project", "--version", "1.0.0"}}) {
      RunResult r = run(args);
      EXPECT_FALSE(r.timedOut) << c.name << " " << args[0];
      EXPECT_EQ(r.exitCode, 1) << c.name << " " << args[0];
      EXPECT_EQ(r.err, c.err) << c.name << " " << args[0];
    }
    EXPECT_FALSE(fileExists(dir + "/acme-shop-1.0.0.zip")) << c.name;
    if (idleWriter >= 0) ::close(std::exchange(idleWriter, -1));
  }
}

// Under an address-space limit (`ulimit -v`): a small project takes little
// and is built; one whose files cannot fit ends with one "fatal:" line and
// exit code 1, never an abort, and leaves nothing at the output path.
TEST_F(SitePackage, BuildUnderAddressSpaceLimit) {
  if (kSanitizer) GTEST_SKIP() << "a sanitizer needs more address space than these limits";
  struct Case {
    std::string name;
    std::size_t largeFile;  // bytes of a fourth file that does not compress; 0: a small one
    std::size_t limitKiB;
    bool builds;
  };
  // The program starts in about 12 MB; the large file needs three times its
  // size (read, deflated, archived) and libcrypto beside that.
  const Case cases[] = {
      {"small project in 120 MB", 0, 120'000, true},
      {"10 MB file in 28 MB", 10'000'000, 28'000, false},
  };
  for (const auto& c : cases) {
    const std::string dir = caseDir(&c - cases);
    writeFile(dir + "/project/pages/index.html", "<h1>Shop</h1>\n");
    writeFile(dir + "/project/pages/about.html", "<h1>About</h1>\n");
    writeFile(dir + "/project/styles/site.css", "h1 { color: #222; }\n");
    std::string fourth = "console.log(1);\n";
    if (c.largeFile != 0) {
      fourth.resize(c.largeFile);
      std::uint32_t x = 2463534242u;
      for (char& ch : fourth) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = static_cast<char>(x);
      }
    }
    writeFile(dir + "/project/scripts/site.js", fourth);
    addressSpaceLimit = std::nullopt;
    ASSERT_EQ(init().exitCode, 0) << c.name;

    addressSpaceLimit = c.limitKiB * 1024;
    RunResult r = run({"build", "project", "--version", "1.0.0", "--output", "pkg.zip"});
    EXPECT_EQ(r.termSignal, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << c.name << ": " << r.err;
    if (c.builds) {
      EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, "Site Package saved: pkg.zip\n") << c.name;
      EXPECT_TRUE(fileExists(dir + "/pkg.zip")) << c.name;
    } else {
      // Which allocation fails first depends on the threads' timing.
      EXPECT_EQ(r.exitCode, 1) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_TRUE(r.err.starts_with("fatal: ") && r.err.find('\n') == r.err.size() - 1) << c.name << ": " << r.err;
      EXPECT_FALSE(fileExists(dir + "/pkg.zip")) << c.name;
    }
  }
}

// A chain of directories named "d" below a directory, with one file at its
// foot, made and removed a level at a time: its paths are far longer than a
// system call takes whole, so the sandbox could not remove it by path.
class deepTree {
 public:
  deepTree(std::string top, int depth, const std::string& leaf) : top_(std::move(top)), depth_(depth), leaf_(leaf) {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth_ && fd >= 0; ++i) {
      const int next = ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      ::close(fd);
      fd = next;
    }
    const int file = fd >= 0 ? ::openat(fd, leaf_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    EXPECT_GE(file, 0) << "deep tree not made";
    if (file >= 0) {
      EXPECT_EQ(::write(file, "<p>deep</p>\n", 12), 12);
      ::close(file);
    }
    if (fd >= 0) ::close(fd);
  }
  ~deepTree() {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int levels = 0;
    for (; levels < depth_ && fd >= 0; ++levels) {
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) break;
      ::close(fd);
      fd = next;
    }
    if (fd < 0) return;
    ::unlinkat(fd, leaf_.c_str(), 0);
    for (; levels > 0; --levels) {
      const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = up;
      if (fd < 0 || ::unlinkat(fd, "d", AT_REMOVEDIR) != 0) break;
    }
    if (fd >= 0) ::close(fd);
  }
  deepTree(const deepTree&) = delete;
  deepTree& operator=(const deepTree&) = delete;

 private:
  std::string top_;
  int depth_;
  std::string leaf_;
};

// Runs started meanwhile get a small stack.
class smallStack {
 public:
  explicit smallStack(rlim_t bytes) {
    ::getrlimit(RLIMIT_STACK, &saved_);
    const struct rlimit small{bytes, saved_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_STACK, &small), 0);
  }
  ~smallStack() { ::setrlimit(RLIMIT_STACK, &saved_); }
  smallStack(const smallStack&) = delete;
  smallStack& operator=(const smallStack&) = delete;

 private:
  struct rlimit saved_{};
};

// The walk's depth does not depend on the call stack, nor its memory on the
// square of the depth: a tree deeper than a small stack could recurse into
// is built and validated like any other. (A tree of 12,000 levels works
// alike under the default stack; this one is kept small, as every
// directory costs disk work to make and remove.)
TEST_F(SitePackage, DeepTreeIsWalkedInLittleMemory) {
  if (kSanitizer) GTEST_SKIP() << "a sanitizer needs more address space and stack than these limits";
  const std::string dir = caseDir(0);
  writeFile(dir + "/project/pages/index.html", "<h1>Shop</h1>\n");
  ASSERT_EQ(init().exitCode, 0);
  deepTree tree(dir + "/project/pages", 2'000, "deep.html");

  addressSpaceLimit = 120'000 * 1024;
  const smallStack stack(512 * 1024);
  RunResult r = run({"build", "project", "--version", "1.0.0", "--output", "pkg.zip"});
  EXPECT_EQ(r.termSignal, 0) << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Site Package saved: pkg.zip\n");
  r = run({"validate", "pkg.zip"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Site Package valid: acme/shop@1.0.0 (2 files)\n");
  r = run({"validate", "project"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Site sources valid: acme/shop (2 files)\n");
}

// A library that cannot be loaded is reported as that, not as a digest that
// does not match. A package id takes random bytes from libcrypto, which
// build and validate never open (their digests come from Nettle, linked
// in): beside a broken libcrypto they succeed.
TEST_F(SitePackage, UnloadableLibraryIsReported) {
  const std::string dir = caseDir(0);
  writeProject(dir + "/project", kComponents);
  writeProject(dir + "/other", kComponents);
  ASSERT_EQ(init().exitCode, 0);
  ASSERT_EQ(run({"build", "project", "--version", "1.0.0", "--output", "good.zip"}).exitCode, 0);
  const std::string broken = sandbox.path("broken-lib/libcrypto.so.3");
  writeFile(broken, "not a shared object\n");
  env["LD_LIBRARY_PATH"] = sandbox.path("broken-lib");
  struct Case {
    std::vector<std::string> args;
    std::string errPrefix;  // empty: succeeds
  };
  const Case cases[] = {
      {{"build", "project", "--version", "1.0.0", "--output", "pkg.zip"}, ""},
      {{"validate", "good.zip"}, ""},
      {{"init", "other", "--publisher", "acme", "--site", "shop", "--license", "MIT"},
       "fatal: crypto: cannot load libcrypto: " + broken + ": "},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, c.errPrefix.empty() ? 0 : 1) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << c.args[0] << ": " << r.err;
  }
  EXPECT_TRUE(fileExists(dir + "/pkg.zip"));
}

}  // namespace
}  // namespace corvi::testsupport
