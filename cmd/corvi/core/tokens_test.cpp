/*
 * Checks how session tokens are found, bound to their config records, encrypted on disk and swept
 * up after. The bundle tests put in-memory readers or small shell scripts behind the reader
 * interface, so lookup order and error handling are seen apart from real stores. The file store
 * tests work on real files in a scratch directory, and there the state passes from one call to the
 * next through the disk alone. A base::Error is true when it holds a failure, so ASSERT_FALSE
 * around a call means that the call must succeed.
 */
#include "cmd/corvi/core/tokens.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "cmd/corvi/core/root.h"
#include "tests/support/test_app.h"

namespace corvi::core {
namespace {

const auto ctx = base::Context::background();

using testsupport::envOf;

// Gives a test its own scratch directory. A fixture object is built anew for each test, so files
// never carry over from one test to another.
class TempDirTest : public ::testing::Test {
 protected:
  // Permission bits of `path`. A path that does not exist gives -1, which SetDeleteAndMissing uses
  // to show that nothing was written.
  static int mode(const std::string& path) { return testsupport::fileMode(path); }
  testsupport::TempDir scratch_{"corvi-tokens-test"};
  // Must stay declared after scratch_: members are initialised in declaration order, and this one
  // reads scratch_.path().
  const std::string root_ = scratch_.path();
};

// A reader answering from a fixed table; a profile not in it is not found.
class tableReader final : public tokenReader {
 public:
  // The answers are whole Results, so a profile can be given a failure as well as a token.
  explicit tableReader(std::map<std::string, base::Result<std::string>> answers) : answers_(std::move(answers)) {}
  base::Result<std::string> Get(const base::Context&, std::string_view profile) const override {
    // The map compares std::string keys only, so the view has to become a string for the lookup.
    auto it = answers_.find(std::string(profile));
    if (it == answers_.end()) return errTokenNotFound();
    // Handed back as stored, blanks included, so any trimming a test sees was done by the bundle.
    return it->second;
  }

 private:
  std::map<std::string, base::Result<std::string>> answers_;
};

// Covers the three ways a reader can answer: a token ends the search, a blank token or "not found"
// passes it on to the next reader, and any other error ends it under the name of the store that
// failed.
TEST(TokenStoreBundle, GetAsksReadersInOrder) {
  const base::Error locked = base::newError("store locked");
  tokenStoreBundle bundle;
  // Nothing is bound here, so no digest is compared and the order of this list alone decides.
  bundle.readers = {
      {"env", std::make_shared<tableReader>(std::map<std::string, base::Result<std::string>>{
                  {"a", std::string(" env-token\n")}, {"blank", std::string("  ")}})},
      {"secret-tool", std::make_shared<tableReader>(std::map<std::string, base::Result<std::string>>{
                          {"a", std::string("kept")}, {"blank", std::string(" stored ")}, {"broken", locked}})},
  };
  struct getCase {
    std::string profile;
    bool persistent;
    std::string token, source;
    // Empty where the lookup must succeed.
    base::Error err;
  };
  // "a" is in both stores: get takes " env-token\n" from the environment and trims it, while
  // getPersistent passes over that reader and gives "kept". "blank" holds only spaces in the
  // environment, so the keyring's " stored " wins. For "none" both readers say not found, and then
  // no source is named.
  const getCase cases[] = {
      {"a", false, "env-token", "env", {}},
      {"a", true, "kept", "secret-tool", {}},
      {"blank", false, "stored", "secret-tool", {}},
      {"broken", false, "", "secret-tool", locked},
      {"none", false, "", "", errTokenNotFound()},
      {"none", true, "", "", errTokenNotFound()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + (c.persistent ? " persistent" : ""));
    auto got = c.persistent ? bundle.getPersistent(ctx, c.profile) : bundle.get(ctx, c.profile);
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.source, c.source);
    EXPECT_TRUE(c.err ? base::is(got.err, c.err) : got.err.ok()) << got.err.message();
  }
}

// A stored token is taken only for the record it was stored for: its
// digest must be the record's tokenSha256. CORVI_TOKEN is never checked,
// and a record without the member takes any token.
TEST(TokenStoreBundle, AStoredTokenIsTakenOnlyForItsRecord) {
  // The digest is taken after trimming: " abc\n" must hash as "abc", whose SHA-256 is the
  // well-known test value below. Otherwise a token would stop matching its record over a trailing
  // newline.
  auto digest = tokenDigest(" abc\n");
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Digest of the trimmed "kept". The keyring table below answers " kept\n", so the "bound" case
  // also shows that the lookup trims before it compares.
  const std::string keptDigest = "79f076abdd19a752db7267bfff2f9022161d120dea919fdaca2ffdfc24ca8c96";
  configFile cfg;
  cfg.Profiles["bound"] = {.BaseURL = "https://a.example", .TokenSha256 = keptDigest};
  // Same digest as "bound", but the keyring holds a different token under this name, as when the
  // entry was stored for another record.
  cfg.Profiles["moved"] = {.BaseURL = "https://a.example", .TokenSha256 = keptDigest};
  cfg.Profiles["legacy"] = {.BaseURL = "https://a.example"};
  tokenStoreBundle bundle;
  bundle.readers = {
      {"env", std::make_shared<tableReader>(std::map<std::string, base::Result<std::string>>{
                  {"moved", std::string("env-token")}})},
      {"secret-tool", std::make_shared<tableReader>(std::map<std::string, base::Result<std::string>>{
                          {"bound", std::string(" kept\n")},
                          {"moved", std::string("another-hosts")},
                          {"legacy", std::string("another-hosts")}})},
  };
  // Has to come before the lookups: without bindings the bundle takes any token, and the
  // persistent "moved" case would return "another-hosts".
  bundle.bind(cfg);
  struct bindCase {
    std::string profile;
    bool persistent;
    std::string token, source;
    bool unbound;
  };
  // "moved" is looked up twice. With the environment allowed, env-token is taken although it
  // matches no digest. Without it, the keyring's token fails the comparison and the result is
  // errTokenNotFound with no source; `unbound` is what tells this from an empty store.
  const bindCase cases[] = {
      {"bound", true, "kept", "secret-tool", false},
      {"moved", false, "env-token", "env", false},
      {"moved", true, "", "", true},
      {"legacy", true, "another-hosts", "secret-tool", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + (c.persistent ? " persistent" : ""));
    auto got = c.persistent ? bundle.getPersistent(ctx, c.profile) : bundle.get(ctx, c.profile);
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.source, c.source);
    EXPECT_EQ(got.unbound, c.unbound);
    EXPECT_TRUE(c.token.empty() ? base::is(got.err, errTokenNotFound()) : got.err.ok()) << got.err.message();
  }
}

// With no writer, set must fail and tell the user how to get a store, while remove succeeds, since
// there is nothing it could have stored.
TEST(TokenStoreBundle, WithoutWriter) {
  tokenStoreBundle bundle;
  auto set = bundle.set(ctx, "default", "tok");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.err().message(),
            "no secure persistent token store available; install secret-tool or set CORVI_STORE_KEY");
  EXPECT_FALSE(bundle.remove(ctx, "default"));
}

// Adds a fake secret-tool, so that the choice of stores does not depend on what the machine has
// installed.
class DefaultStoresTest : public TempDirTest {
 protected:
  // A directory holding an executable `secret-tool`, for the PATH search.
  std::string binWithSecretTool() {
    std::string bin = root_ + "/bin";
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function that returns a string.
    EXPECT_FALSE(base::mkdirAll(bin, 0700));
    // Selection looks up no token, so the script's exit status plays no part there; it is the name
    // and the executable mode that count.
    EXPECT_FALSE(base::writeFileAtomic(bin + "/secret-tool", "#!/bin/sh\nexit 1\n", 0755));
    return bin;
  }
  // Reader names in lookup order, so a comparison checks both which stores were chosen and their
  // order.
  static std::vector<std::string> names(const tokenStoreBundle& b) {
    std::vector<std::string> out;
    for (const auto& r : b.readers) out.push_back(r.name);
    return out;
  }
};

TEST_F(DefaultStoresTest, Selection) {
  const std::string withTool = binWithSecretTool();
  // Never created: a PATH entry that does not exist simply yields no program.
  const std::string withoutTool = root_ + "/empty";
  struct storeCase {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> readers;
    std::string writer;
  };
  // The keyring and the token files are alternatives: with both available only the keyring is read
  // and written. Disabling goes by whether the variable is blank, not by its value, so "0" turns
  // the keyring off and " " leaves it on. The environment can be read but never becomes the
  // writer.
  const storeCase cases[] = {
      {"nothing", {{"PATH", withoutTool}}, {}, ""},
      {"blank token is unset", {{"PATH", withoutTool}, {"CORVI_TOKEN", " \t"}}, {}, ""},
      {"env only", {{"PATH", withoutTool}, {"CORVI_TOKEN", "t"}}, {"env"}, ""},
      {"keyring wins over key", {{"PATH", withTool}, {"CORVI_TOKEN", "t"}, {"CORVI_STORE_KEY", "k"}},
       {"env", "secret-tool"}, "secret-tool"},
      {"keyring disabled", {{"PATH", withTool}, {"CORVI_DISABLE_SECRET_TOOL", "0"}, {"CORVI_STORE_KEY", "k"}},
       {"encrypted-file"}, "encrypted-file"},
      {"blank disable keeps keyring", {{"PATH", withTool}, {"CORVI_DISABLE_SECRET_TOOL", " "}},
       {"secret-tool"}, "secret-tool"},
      {"blank key", {{"PATH", withoutTool}, {"CORVI_STORE_KEY", "  "}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = defaultTokenStores(root_ + "/cfg", envOf(c.env));
    EXPECT_EQ(names(bundle), c.readers);
    EXPECT_EQ(bundle.writerName, c.writer);
    // The name and the pointer must agree, as an empty writerName is how the bundle says it has no
    // writer.
    EXPECT_EQ(bundle.writer != nullptr, !c.writer.empty());
  }
  auto keyring = defaultTokenStores(root_, envOf({{"PATH", withTool}}));
  // The cast gives null for another store type, hence the ASSERT before it is used. The raw
  // pointer lives only as long as `keyring`, which owns the reader.
  auto* tool = dynamic_cast<const secretToolStore*>(keyring.readers.at(0).reader.get());
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->binary, withTool + "/secret-tool");
  // No PATH in this environment, so no keyring program is found and the file store comes first.
  // The key arrives with blanks and must be kept trimmed.
  auto files = defaultTokenStores(root_, envOf({{"CORVI_STORE_KEY", " key "}}));
  auto* file = dynamic_cast<const encryptedFileStore*>(files.readers.at(0).reader.get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->key, "key");
  EXPECT_EQ(file->dir, root_ + "/tokens");
}

// A keyring lookup that a signal ended gave no answer, as one past its
// limit: it reads as no token, and says why, for the commands that must
// not take it for one. A lookup that exits non-zero is a missing entry.
TEST_F(TempDirTest, AKeyringLookupEndedByASignalGaveNoAnswer) {
  struct lookupCase {
    std::string name;
    std::string script;
    std::string token;
    std::string unanswered;  // the lookup's text; empty: it answered
  };
  // In the scripts `$$` is the shell's own process id, so the program the store started dies by
  // the signal instead of exiting with a status. The first script prints " tok" and a newline,
  // which must come back as "tok".
  const lookupCase cases[] = {
      {"an entry", "printf ' tok\\n'", "tok", ""},
      {"a missing entry", "exit 1", "", ""},
      {"a hang-up", "kill -HUP $$", "", "secret-tool lookup was ended by signal: hangup"},
      {"a kill", "kill -KILL $$", "", "secret-tool lookup was ended by signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tool = root_ + "/secret-tool";
    // The same path is rewritten for each case, so the store below always runs the current script.
    testsupport::writeFile(tool, "#!/bin/sh\n" + c.script + "\n", 0755);
    tokenStoreBundle bundle;
    bundle.readers = {{"secret-tool", std::make_shared<secretToolStore>(tool)}};
    tokenLookup got = bundle.getPersistent(ctx, "default");
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.unanswered.message(), c.unanswered);
    // An unanswered lookup still reads as errTokenNotFound; only `unanswered` sets it apart from a
    // missing entry.
    EXPECT_TRUE(c.token.empty() ? base::is(got.err, errTokenNotFound()) : got.err.ok()) << got.err.message();
    if (!c.unanswered.empty()) {
      // The retry words belong in the hint: the message itself must stay the bare lookup text.
      EXPECT_EQ(keyringLookupUnansweredError(got, "run it again").message(), c.unanswered);
    }
  }
}

TEST(EnvTokenStore, SameTokenForEveryProfile) {
  envTokenStore store(envOf({{"CORVI_TOKEN", "  abc \n"}}));
  for (const char* profile : {"default", "other"}) {
    auto got = store.Get(ctx, profile);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "abc");
  }
  // An unset variable is "not found" and no failure, so a bundle can go on to its next reader.
  envTokenStore blank(envOf({}));
  EXPECT_TRUE(base::is(blank.Get(ctx, "default").err(), errTokenNotFound()));
}

class EncryptedFileStoreTest : public TempDirTest {
 protected:
  // A new store on the same directory at each call, so what a later call reads must have come from
  // the file. Another `key` opens the same files with the wrong key.
  encryptedFileStore store(const std::string& key = "store key") const { return {root_ + "/tokens", key}; }
};

TEST_F(EncryptedFileStoreTest, RoundTripAndFileLayout) {
  auto s = store();
  // Both the name and the token carry blanks: the file must be named after "ops/eu?", and the
  // token read back without them. The slash shows that a name cannot add a directory level,
  // because it is encoded.
  ASSERT_FALSE(s.Set(ctx, " ops/eu? ", "  secret-token \n"));
  // base64url without padding of "ops/eu?"
  const std::string file = root_ + "/tokens/b3BzL2V1Pw.json";
  EXPECT_EQ(s.path("ops/eu?"), file);
  EXPECT_EQ(mode(root_ + "/tokens"), 0700);
  EXPECT_EQ(mode(file), 0600);

  auto text = base::readFile(file);
  ASSERT_TRUE(text.ok());
  encryptedTokenFile stored;
  ASSERT_FALSE(base::json::unmarshal(*text, stored));
  EXPECT_EQ(stored.Version, 1);
  EXPECT_EQ(base::base64::decodeStd(stored.Nonce)->size(), 12u);
  // GCM adds no padding, only its 16-byte tag: 12 bytes of token give 28.
  EXPECT_EQ(base::base64::decodeStd(stored.Ciphertext)->size(), std::string("secret-token").size() + 16);
  // Pins the exact text: member order, two-space indent and final newline.
  EXPECT_EQ(*text, "{\n  \"version\": 1,\n  \"nonce\": \"" + stored.Nonce + "\",\n  \"ciphertext\": \"" +
                       stored.Ciphertext + "\"\n}\n");

  auto got = s.Get(ctx, "ops/eu?");
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(*got, "secret-token");
}

// A blank name means "default" for the path and for the encryption alike: the name is
// authenticated, so a file sealed under "" would not open as "default".
TEST_F(EncryptedFileStoreTest, BlankProfileIsDefault) {
  ASSERT_FALSE(store().Set(ctx, "", "tok"));
  EXPECT_EQ(store().path(""), root_ + "/tokens/ZGVmYXVsdA.json");
  auto got = store().Get(ctx, "default");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "tok");
}

TEST_F(EncryptedFileStoreTest, EachWriteDrawsANewNonce) {
  ASSERT_FALSE(store().Set(ctx, "p", "tok"));
  // Read before the second Set, which replaces the file.
  auto first = base::readFile(store().path("p"));
  ASSERT_FALSE(store().Set(ctx, "p", "tok"));
  auto second = base::readFile(store().path("p"));
  ASSERT_TRUE(first.ok() && second.ok());
  encryptedTokenFile a, b;
  ASSERT_FALSE(base::json::unmarshal(*first, a));
  ASSERT_FALSE(base::json::unmarshal(*second, b));
  // Key, profile and token are all the same, so only a fresh nonce can make the files differ.
  // Reusing a GCM nonce under one key breaks both its secrecy and its authentication.
  EXPECT_NE(a.Nonce, b.Nonce);
  EXPECT_NE(a.Ciphertext, b.Ciphertext);
}

TEST_F(EncryptedFileStoreTest, OnlyTheSameKeyAndProfileDecrypt) {
  ASSERT_FALSE(store().Set(ctx, "prod", "tok"));
  auto wrongKey = store("other key").Get(ctx, "prod");
  ASSERT_FALSE(wrongKey.ok());
  // A wrong key must not read as "no token", or the user would seem logged out while the session
  // is still on disk.
  EXPECT_FALSE(base::is(wrongKey.err(), errTokenNotFound()));
  EXPECT_NE(wrongKey.err().message().find("message authentication failed"), std::string::npos)
      << wrongKey.err().message();

  // A file moved to another profile's name: the name is authenticated.
  ASSERT_FALSE(base::renamePath(store().path("prod"), store().path("dev")));
  auto moved = store().Get(ctx, "dev");
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.err().message().find("message authentication failed"), std::string::npos);
}

TEST_F(EncryptedFileStoreTest, DamagedFilesAreErrors) {
  const std::string nonce12 = base::base64::encodeStd(std::string(12, 'n'));
  // 20 bytes, 4 of ciphertext and 16 of tag: long enough that only authentication can refuse it.
  const std::string sealed = base::base64::encodeStd(std::string(20, 'c'));
  struct damageCase {
    std::string name;
    std::string content;
    std::string wantInError;
  };
  // The cases follow the order of the checks: JSON, Base64, nonce length, then authentication. An
  // absent nonce decodes to 0 bytes and fails on its length. GCM itself can work with a 16-byte
  // nonce, so that refusal must be the store's own. "YWJj" is 3 bytes, shorter than the tag. The
  // files have no version, and that does not stop them from reaching these checks.
  const damageCase cases[] = {
      {"not json", "{", "unexpected end of JSON input"},
      {"bad nonce base64", "{\"nonce\":\"!!\",\"ciphertext\":\"" + sealed + "\"}", "illegal base64 data"},
      {"short nonce", "{\"nonce\":\"" + base::base64::encodeStd("short") + "\",\"ciphertext\":\"" + sealed + "\"}",
       "nonce has 5 bytes, want 12"},
      {"long nonce",
       "{\"nonce\":\"" + base::base64::encodeStd(std::string(16, 'n')) + "\",\"ciphertext\":\"" + sealed + "\"}",
       "nonce has 16 bytes, want 12"},
      {"missing nonce", "{\"ciphertext\":\"" + sealed + "\"}", "nonce has 0 bytes, want 12"},
      {"short ciphertext", "{\"nonce\":\"" + nonce12 + "\",\"ciphertext\":\"YWJj\"}", "message authentication failed"},
      {"forged ciphertext", "{\"nonce\":\"" + nonce12 + "\",\"ciphertext\":\"" + sealed + "\"}",
       "message authentication failed"},
  };
  ASSERT_FALSE(base::mkdirAll(root_ + "/tokens", 0700));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::writeFileAtomic(store().path("p"), c.content, 0600));
    auto got = store().Get(ctx, "p");
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(base::is(got.err(), errTokenNotFound()));
    EXPECT_NE(got.err().message().find(c.wantInError), std::string::npos) << got.err().message();
    // The user must find the file to remove it.
    EXPECT_NE(got.err().message().find("`" + store().path("p") + "`"), std::string::npos) << got.err().message();
  }
  EXPECT_TRUE(base::readFile(store().path("p")).ok()) << "a damaged file is kept";
}

TEST_F(EncryptedFileStoreTest, SetDeleteAndMissing) {
  auto s = store();
  EXPECT_TRUE(base::is(s.Get(ctx, "p").err(), errTokenNotFound()));
  // Deleting a token that is not there succeeds, even before the token directory exists.
  EXPECT_FALSE(s.Delete(ctx, "p"));

  // A token blank after trimming is refused before the directory is made, as the mode check below
  // shows.
  auto err = s.Set(ctx, "p", " \n ");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "empty token");
  EXPECT_EQ(mode(root_ + "/tokens"), -1) << "nothing written";

  auto blankKey = store(" ").Set(ctx, "p", "tok");
  ASSERT_TRUE(blankKey);
  EXPECT_EQ(blankKey.message(), "CORVI_STORE_KEY is required for encrypted file token storage");

  ASSERT_FALSE(s.Set(ctx, "p", "tok"));
  // Loosens the file on purpose: the next Set must bring it back to 0600 and not keep the mode it
  // finds.
  ASSERT_FALSE(base::chmodPath(s.path("p"), 0644));
  ASSERT_FALSE(s.Set(ctx, "p", "tok2"));
  EXPECT_EQ(mode(s.path("p")), 0600);
  ASSERT_FALSE(s.Delete(ctx, "p"));
  EXPECT_TRUE(base::is(s.Get(ctx, "p").err(), errTokenNotFound()));
  auto names = base::readDirNames(root_ + "/tokens");
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty()) << "no temp files left behind";
}

// A write or a delete in the token directory sweeps the temp files that
// interrupted writes left, once they are older than any write in progress.
// Token files stay whatever config.json says: one is usable without a
// profile entry, and a missing, dangling or empty config.json must not
// cost every stored session.
TEST_F(EncryptedFileStoreTest, ASweepRemovesOnlyStaleTempFiles) {
  const std::string dir = root_ + "/tokens";
  const std::string config = root_ + "/config.json";
  auto tokenFile = [&](const std::string& profile) { return store().path(profile); };
  auto tempOf = [&](const std::string& profile) {
    // Has to match the names the writes give their temp files: a dot, the token file's name, then
    // ".tmp-" and a suffix. For "named" that is ".bmFtZWQ.json.tmp-42".
    return dir + "/." + base::base64::encodeRawURL(profile) + ".json.tmp-42";
  };
  struct fileCase {
    std::string path;
    bool old;
    bool kept;
  };
  // `old` files are set back 120 seconds, beyond the age at which a temp file counts as abandoned.
  // notes.txt is just as old, but does not have a temp file's name.
  const fileCase files[] = {
      {tokenFile("named"), true, true},
      {tokenFile("unnamed"), true, true},
      {tokenFile("fresh"), false, true},
      {tempOf("unnamed"), true, false},
      {tempOf("named"), true, false},
      {tempOf("fresh"), false, true},  // a write still in progress
      {dir + "/notes.txt", true, true},
  };
  struct configCase {
    const char* name;
    std::function<void()> make;
  };
  const configCase configs[] = {
      {"names one profile",
       [&] { ASSERT_FALSE(base::writeFileAtomic(config, R"({"profiles":{"named":{"baseUrl":"http://x.test"}}})", 0600)); }},
      {"missing", [] {}},
      {"dangling link", [&] { ASSERT_EQ(::symlink((root_ + "/gone.json").c_str(), config.c_str()), 0); }},
      {"no profiles", [&] { ASSERT_FALSE(base::writeFileAtomic(config, "{}", 0600)); }},
      {"unreadable", [&] { ASSERT_FALSE(base::writeFileAtomic(config, "{", 0600)); }},
  };
  // Neither "new" nor "zzz" is in the table, so the temp files that go belong to other profiles.
  // "zzz" has no token file either: a delete with nothing to delete still sweeps.
  const std::pair<const char*, std::function<base::Error()>> sweeps[] = {
      {"set", [&] { return store().Set(ctx, "new", "tok"); }},
      {"delete of another profile", [&] { return store().Delete(ctx, "zzz"); }},
  };
  for (const auto& cfg : configs) {
    for (const auto& [sweepName, sweep] : sweeps) {
      SCOPED_TRACE(std::string("config.json ") + cfg.name + ", " + sweepName);
      ASSERT_FALSE(base::mkdirAll(dir, 0700));
      ::unlink(config.c_str());
      // The old config.json or link has to be gone by now: symlink fails where the name is taken,
      // and "missing" creates nothing at all.
      cfg.make();
      for (const auto& f : files) {
        ASSERT_FALSE(base::writeFileAtomic(f.path, "{}", 0600));
        // Set after the write, which would otherwise leave a current time on the file.
        if (f.old) testsupport::setFileAge(f.path, std::chrono::seconds(120));
      }
      ASSERT_FALSE(sweep());
      for (const auto& f : files) EXPECT_EQ(testsupport::fileExists(f.path), f.kept) << f.path;
      // Clears the directory for the next round, including the token that "set" added.
      ASSERT_FALSE(base::removeAll(dir));
    }
  }
}

// Token files kept elsewhere through links: a write replaces the link's
// target and keeps the link, and the sweep looks for leftovers beside the
// targets, where the writes make their temp files.
TEST_F(EncryptedFileStoreTest, ATokenFileKeptAsALinkStaysALink) {
  const std::string kept = root_ + "/kept";
  ASSERT_FALSE(base::mkdirAll(root_ + "/tokens", 0700));
  ASSERT_FALSE(base::mkdirAll(kept, 0700));
  // A relative link is resolved from the directory it lies in, so this is root_/kept/mine.json.
  // That file does not exist yet, and Set must create it through the link.
  ASSERT_EQ(::symlink("../kept/mine.json", store().path("p").c_str()), 0);
  ASSERT_EQ(::symlink("../kept/theirs.json", store().path("other").c_str()), 0);
  ASSERT_FALSE(base::writeFileAtomic(kept + "/theirs.json", "{}", 0600));
  // Named after the link's target, not after the encoded profile: a sweep that looked only in the
  // token directory, or only for encoded names, would miss it.
  const std::string stale = kept + "/.theirs.json.tmp-42";
  const std::string fresh = kept + "/.theirs.json.tmp-43";
  for (const auto& leftover : {stale, fresh}) ASSERT_FALSE(base::writeFileAtomic(leftover, "{", 0600));
  testsupport::setFileAge(stale, std::chrono::seconds(120));

  // Writes "p", yet must also clear the stale file beside the target of "other".
  ASSERT_FALSE(store().Set(ctx, "p", "tok"));
  // lstat looks at the link itself; stat would follow it and could not show that the link was
  // replaced.
  auto link = base::lstatPath(store().path("p"));
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(S_ISLNK(link->st_mode)) << "the token file's link was replaced";
  EXPECT_EQ(mode(kept + "/mine.json"), 0600);
  auto got = store().Get(ctx, "p");
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(*got, "tok");
  EXPECT_FALSE(testsupport::fileExists(stale));
  EXPECT_TRUE(testsupport::fileExists(fresh)) << "a write in progress elsewhere is left alone";
  EXPECT_TRUE(testsupport::fileExists(kept + "/theirs.json"));
}

TEST_F(TempDirTest, PrepareLoadsConfigAndCopiesConfigDir) {
  std::string dir = root_ + "/cfg";
  ASSERT_FALSE(base::mkdirAll(dir, 0700));
  ASSERT_FALSE(base::writeFileAtomic(dir + "/config.json", "{\"activeProfile\":\"x\"}", 0600));
  testsupport::testApp t;
  // Turning the keyring off keeps a secret-tool on the machine out of the test, and the key then
  // makes the token files the store.
  t.env = {{"CORVI_STORE_KEY", "k"}, {"CORVI_DISABLE_SECRET_TOOL", "1"}};
  auto& a = t.a;
  rootOptions opts;
  opts.configDir = dir;
  auto state = prepare(*a, opts);
  ASSERT_TRUE(state.ok()) << state.err().message();
  EXPECT_EQ(a->configDir, dir);
  EXPECT_EQ(state->configDir, dir);
  EXPECT_EQ(state->config.ActiveProfile, "x");
  EXPECT_EQ(state->tokens.writerName, "encrypted-file");

  // The same app and options again: prepare must read the file anew and pass the JSON error on
  // unchanged, not fall back to an empty config.
  ASSERT_FALSE(base::writeFileAtomic(dir + "/config.json", "{broken", 0600));
  auto broken = prepare(*a, opts);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.err().message(), "invalid character 'b' looking for beginning of object key string");
}

}  // namespace
}  // namespace corvi::core
