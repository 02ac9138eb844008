// `sites package runtime export` as a user runs it: the built binary, no server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "base/fs.h"
#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

// Sorted by byte value, which puts LICENSE before the lower-case names. The manifest is compared
// with this list by index, so the order matters. runtime-manifest.json is absent because the
// manifest does not list itself.
const std::vector<std::string> kExportedFiles = {
    "LICENSE",
    "scripts/checkout/paypal.mjs",
    "scripts/shop/digital-purchases-client.mjs",
    "scripts/shop/standard-cart-client.mjs",
    "scripts/shop/standard-cart.mjs",
    "scripts/shop/variant-selection.mjs",
    "styles/shop/standard-cart.css",
};

std::string sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    // High half first: the byte 0xa3 becomes "a3", and the 32 bytes of the digest give 64
    // characters.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// Every path below dir, directories marked with a trailing "/".
void listTree(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  // An empty `rel` stands for `dir` itself and is handled apart so that no path gets a stray
  // slash.
  auto names = base::readDirNames(rel.empty() ? dir : dir + "/" + rel);
  ASSERT_TRUE(names.ok()) << names.err().message();
  for (const auto& name : *names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    // lstat does not follow links, so a symbolic link to a directory would be listed like a file
    // and not descended into.
    auto st = base::lstatPath(dir + "/" + path);
    ASSERT_TRUE(st.ok());
    if (S_ISDIR(st->st_mode)) {
      out.push_back(path + "/");
      listTree(dir, path, out);
    } else {
      out.push_back(path);
    }
  }
}

struct runtimeExport : corviProcessTest {
  // corvi run by a shell that first sets `limits` (ulimit, umask).
  RunResult runLimited(const std::string& limits, std::vector<std::string> args) {
    RunOptions o = options({});
    o.program = "/bin/sh";
    // With `sh -c`, the first word after the script is $0, here the corvi binary, and the rest
    // form "$@". `exec` puts corvi in place of the shell, with the limits and the ignored signal
    // carried over. Without the trap, XFSZ would by default kill corvi at the size limit and it
    // could not report the failed write.
    o.args = {"-c", "trap '' XFSZ; " + limits + "; exec \"$0\" \"$@\"", corviBinary()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return runCorvi(sandbox, o);
  }
};

TEST_F(runtimeExport, WritesTheRuntimeAndItsManifest) {
  const std::string out = sandbox.path("work/site/runtime");
  // The leading "v" is accepted and dropped: the message and the manifest say 8.8.0.
  RunResult r = run({"sites", "package", "runtime", "export", "--version", "v8.8.0", "--output-dir", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Varuvavavaviv runtime 8.8.0 exported: " + out + "\n");
  EXPECT_EQ(r.err, "");

  std::vector<std::string> tree;
  listTree(out, "", tree);
  EXPECT_EQ(tree, (std::vector<std::string>{
                      "LICENSE", "runtime-manifest.json", "scripts/", "scripts/checkout/",
                      "scripts/checkout/paypal.mjs", "scripts/shop/", "scripts/shop/digital-purchases-client.mjs",
                      "scripts/shop/standard-cart-client.mjs", "scripts/shop/standard-cart.mjs",
                      "scripts/shop/variant-selection.mjs", "styles/", "styles/shop/", "styles/shop/standard-cart.css"}));
  for (const auto& entry : tree) {
    // listTree's trailing slash picks the expected mode: 0755 for directories, 0644 for files.
    EXPECT_EQ(fileMode(out + "/" + entry), entry.ends_with("/") ? 0755 : 0644) << entry;
  }
  EXPECT_EQ(fileMode(out), 0755);
  auto parent = base::readDirNames(sandbox.path("work/site"));
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(*parent, std::vector<std::string>{"runtime"}) << "no temporary directory left beside it";

  auto text = readFile(out + "/runtime-manifest.json");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("}\n") && !text->ends_with("\n\n"));
  // ordered_json keeps the keys as they stand in the file. The plain json type would sort them,
  // and the check of the key order would say nothing about the file.
  auto manifest = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "corvaneVersion", "sourceRef", "license", "files"}));
  EXPECT_EQ(manifest["schemaVersion"], 1);
  EXPECT_EQ(manifest["corvaneVersion"], "8.8.0");
  EXPECT_EQ(manifest["sourceRef"], "release-verified/8.8.0");
  EXPECT_EQ(manifest["license"], nlohmann::ordered_json::parse(R"({"expression":"ISC","file":"LICENSE"})"));
  // This must stop the test on a mismatch, since the loop indexes the array up to the expected
  // size.
  ASSERT_EQ(manifest["files"].size(), kExportedFiles.size());
  for (std::size_t i = 0; i < kExportedFiles.size(); ++i) {
    const auto& entry = manifest["files"][i];
    auto content = readFile(out + "/" + kExportedFiles[i]);
    ASSERT_TRUE(content) << kExportedFiles[i];
    EXPECT_EQ(entry["path"], kExportedFiles[i]);
    EXPECT_EQ(entry["bytes"], content->size()) << kExportedFiles[i];
    // Size and hash are recomputed from the file on disk, so the manifest has to describe what was
    // really written.
    EXPECT_EQ(entry["sha256"], sha256Hex(*content)) << kExportedFiles[i];
  }
}

TEST_F(runtimeExport, RefusesAnExistingTarget) {
  const std::string out = sandbox.path("existing");
  // 0700 differs from the 0755 an export gives its target, so a changed mode would show up below.
  makeDirs(out, 0700);
  writeFile(out + "/mine.txt", "mine");
  RunResult r = run({"sites", "package", "runtime", "export", "--version", "8.8.0", "--output-dir", out});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "fatal: runtime output directory already exists\n");
  EXPECT_EQ(fileMode(out), 0700);
  auto names = base::readDirNames(out);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"mine.txt"});
}

TEST_F(runtimeExport, VersionAndFlagErrors) {
  const std::string out = sandbox.path("out");
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  // "dev" passes the format check and fails the comparison with the binary's own version, while
  // "8.8" fails the format check. The last row has valid flags, so the extra word alone causes the
  // error.
  const Case cases[] = {
      {{"--output-dir", out}, "fatal: --version is required\n"},
      {{"--version", "8.8", "--output-dir", out}, "fatal: --version must be a semantic version or dev\n"},
      {{"--version", "8.8.1", "--output-dir", out},
       "fatal: requested runtime version \"8.8.1\" does not match corvi version \"8.8.0\"\n"},
      {{"--version", "dev", "--output-dir", out},
       "fatal: requested runtime version \"dev\" does not match corvi version \"8.8.0\"\n"},
      {{"--version", "8.8.0"}, "fatal: --output-dir is required\n"},
      {{"--version", "8.8.0", "--output-dir", out, "extra"}, "fatal: unknown command \"extra\" for \"corvi sites package runtime export\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sites", "package", "runtime", "export"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fileExists(out));
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(runtimeExport, AFailedWriteLeavesNothingBehind) {
  // Files may grow to 4 KiB: the first module is larger, so its write fails.
  const std::string out = sandbox.path("parent/out");
  // The shell counts -f in blocks of 512 bytes, so 8 blocks make 4096 bytes.
  RunResult r = runLimited("ulimit -f 8", {"sites", "package", "runtime", "export", "--version", "8.8.0",
                                           "--output-dir", out});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("file too large"), std::string::npos) << r.err;
  EXPECT_FALSE(fileExists(out));
  auto names = base::readDirNames(sandbox.path("parent"));
  ASSERT_TRUE(names.ok()) << "the parent is created before the export starts";
  // The message is built only when the check fails, that is when a name exists, so front() is not
  // called on an empty list.
  EXPECT_TRUE(names->empty()) << names->front();
}

TEST_F(runtimeExport, ModesFollowTheCreationMask) {
  const std::string out = sandbox.path("masked");
  RunResult r = runLimited("umask 027", {"sites", "package", "runtime", "export", "--version", "8.8.0",
                                         "--output-dir", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The target itself is 0755 in spite of the mask. Below it the mask 027 applies: 0755 becomes
  // 0750 and 0644 becomes 0640.
  EXPECT_EQ(fileMode(out), 0755);
  EXPECT_EQ(fileMode(out + "/scripts"), 0750);
  EXPECT_EQ(fileMode(out + "/LICENSE"), 0640);
}

}  // namespace
}  // namespace corvi::testsupport
