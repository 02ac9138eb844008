// The session-token stores as the built program uses them: keyring through a
// stand-in secret-tool and AES-256-GCM files, checked from outside.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>

#include "base/base64.h"
#include "base/json.h"
#include "tests/support/process_fixture.h"

namespace corvi::testsupport {
namespace {

// Runs the built program with a stored profile and checks which source a session token is read
// from, where a copy is written and what leaks out on the way. The keyring tests seed a secret and
// then inspect the recorded helper calls: arguments, standard input and environment. The file
// tests seal a token with the helpers here, let the program read it and write its own copy, then
// open that copy with the same helpers. Stores must be seeded before the run that reads them.
const KeyringAttributes keyringOf(const std::string& profile) { return {{"application", "corvi"}, {"profile", profile}}; }

// An independent AES-256-GCM of the token file format, so a file corvi
// writes stays readable by this format, and the other way round.
std::string gcm(bool encrypt, const std::string& storeKey, const std::string& nonce, const std::string& input,
                const std::string& aad, bool* ok) {
  // Hashing with SHA-256 turns a store key of whatever length into the 32 bytes AES-256 needs, so
  // "k1" works as well as a long passphrase.
  unsigned char key[32];
  EVP_Digest(storeKey.data(), storeKey.size(), key, nullptr, EVP_sha256(), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  // When decrypting, the last 16 bytes are the tag and not ciphertext. The input must hold at
  // least 16 bytes, which `openTokenFile` checks before calling.
  std::string body = encrypt ? input : input.substr(0, input.size() - 16);
  std::string out(body.size() + 16, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, total = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv, encrypt ? 1 : 0);
  // A null output buffer marks these bytes as associated data: authenticated but not encrypted.
  // They have to go in before the body, and the same value is needed again to decrypt.
  EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  EVP_CipherUpdate(ctx, buf, &n, reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
  // The count from the associated data has been overwritten by now, so only body bytes are added
  // up.
  total = n;
  if (!encrypt) {
    std::string tag = input.substr(input.size() - 16);
    // The expected tag has to be set before the final call, because that call does the comparison
    // and reports a mismatch through `ok`.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  }
  *ok = EVP_CipherFinal_ex(ctx, buf + total, &n) == 1;
  total += n;
  if (encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, buf + total);
  EVP_CIPHER_CTX_free(ctx);
  // The buffer has 16 spare bytes for the tag. A 10-byte token seals to 26 bytes; opening those 26
  // trims the result back to 10. After a failed check the returned bytes mean nothing, so callers
  // look at `ok` first.
  out.resize(static_cast<std::size_t>(total) + (encrypt ? 16 : 0));
  return out;
}

// The tag stays attached to the end of the ciphertext, and the profile name goes in as associated
// data, which ties the file to that profile. The random nonce makes two seals of one token differ,
// so tests compare opened tokens and not file text.
std::string sealTokenFile(const std::string& storeKey, const std::string& profile, const std::string& token) {
  std::string nonce(12, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12);
  bool ok = false;
  std::string sealed = gcm(true, storeKey, nonce, token, profile, &ok);
  return "{\n  \"version\": 1,\n  \"nonce\": \"" + base::base64::encodeStd(nonce) + "\",\n  \"ciphertext\": \"" +
         base::base64::encodeStd(sealed) + "\"\n}\n";
}

// Invalid JSON, bad base64, a wrong length and a failed tag check all give nullopt, so a test
// cannot tell them apart by the result.
std::optional<std::string> openTokenFile(const std::string& storeKey, const std::string& profile,
                                         const std::string& text) {
  auto doc = base::json::parse(text);
  if (!doc.ok()) return std::nullopt;
  auto nonce = base::base64::decodeStd(doc->at("nonce").get<std::string>());
  auto sealed = base::base64::decodeStd(doc->at("ciphertext").get<std::string>());
  if (!nonce.ok() || !sealed.ok() || nonce->size() != 12 || sealed->size() < 16) return std::nullopt;
  bool ok = false;
  std::string token = gcm(false, storeKey, *nonce, *sealed, profile, &ok);
  return ok ? std::optional<std::string>(token) : std::nullopt;
}

// A stored profile "staging"; a keyring only where a test sets one up.
class TokensProcessTest : public corviProcessTest {
 protected:
  void SetUp() override {
    writeConfig(R"({"profiles": {"staging": {"baseUrl": "https://staging.example", "activeTenantId": "t-1"}}})");
  }
  // The caller passes the profile name already encoded, as base64url without padding.
  std::string tokenFile(const std::string& encodedName) const { return configDir() + "/tokens/" + encodedName + ".json"; }
};

// Switching the default profile copies the token from staging to default, so one run exercises
// both a lookup and a store.
TEST_F(TokensProcessTest, KeyringTokenTravelsOnStdinOnly) {
  useKeyring();
  tools.putKeyringSecret(keyringOf("staging"), "keyring-secret-token");
  auto r = run({"profiles", "use", "staging"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Default profile updated from staging\nTarget: default\nToken: secret-tool\n");

  // Looked up for the source, stored for default.
  auto calls = tools.invocations("secret-tool");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"lookup", "application", "corvi", "profile", "staging"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"store", "--label", "corvi default", "application", "corvi",
                                                      "profile", "default"}));
  // An exact match: a trailing newline on the input would fail here.
  EXPECT_EQ(calls[1].stdinData, "keyring-secret-token");
  for (const auto& call : calls) {
    // A substring search also catches the token inside a longer argument.
    for (const auto& arg : call.argv) EXPECT_EQ(arg.find("keyring-secret-token"), std::string::npos);
  }
  EXPECT_EQ(tools.keyringSecret(keyringOf("default")), "keyring-secret-token");
}

// The sources rank environment, keyring, encrypted file. The stores are seeded once and only the
// environment changes between cases. In the last one the file still exists, but without a store
// key it does not count as a session.
TEST_F(TokensProcessTest, EachSourceIsShownByName) {
  useKeyring();
  tools.putKeyringSecret(keyringOf("staging"), "from-keyring");
  writeFile(tokenFile("c3RhZ2luZw"), sealTokenFile("k1", "staging", "from-file"), 0600);
  struct sourceCase {
    std::string name;
    EnvOverrides env;
    std::string session;
  };
  const sourceCase cases[] = {
      {"env first", {{"CORVI_TOKEN", "from-env"}}, "available (env)"},
      {"keyring over files", {{"CORVI_STORE_KEY", "k1"}}, "available (secret-tool)"},
      {"files when the keyring is off", {{"CORVI_STORE_KEY", "k1"}, {"CORVI_DISABLE_SECRET_TOOL", "yes"}},
       "available (encrypted-file)"},
      {"nothing persistent", {{"CORVI_DISABLE_SECRET_TOOL", "yes"}}, "not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"status", "--profile", "staging"}, std::nullopt, c.env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Label and newline are part of the match, so the whole value is compared and not just its
    // beginning.
    EXPECT_NE(r.out.find("Session: " + c.session + "\n"), std::string::npos) << r.out;
  }
}

TEST_F(TokensProcessTest, EncryptedFileIsPrivateAndBoundToKeyAndProfile) {
  // The padded key goes to the program while the helpers use plain "k1", so reading and writing
  // both have to trim.
  const EnvOverrides fileStore = {{"CORVI_STORE_KEY", " k1 "}, {"CORVI_DISABLE_SECRET_TOOL", "1"}};
  // The trimmed key is the one that counts.
  writeFile(tokenFile("c3RhZ2luZw"), sealTokenFile("k1", "staging", "file-token"), 0600);
  auto r = run({"profiles", "use", "staging"}, std::nullopt, fileStore);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Default profile updated from staging\nTarget: default\nToken: encrypted-file\n");

  const std::string written = tokenFile("ZGVmYXVsdA");  // base64url("default"), unpadded
  EXPECT_EQ(fileMode(configDir() + "/tokens"), 0700);
  EXPECT_EQ(fileMode(written), 0600);
  auto text = readFile(written);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("file-token"), std::string::npos);
  EXPECT_EQ(openTokenFile("k1", "default", *text), "file-token");
  EXPECT_EQ(openTokenFile("k2", "default", *text), std::nullopt);
  // The key is right here; only the profile name differs. A token file copied to another profile's
  // name therefore does not open.
  EXPECT_EQ(openTokenFile("k1", "staging", *text), std::nullopt);

  // No profile is named, so this reads the default file written above. A file that fails to
  // decrypt is an error with exit code 1, unlike an absent token, which is reported as "not
  // available" with success.
  auto wrongKey = run({"status"}, std::nullopt, {{"CORVI_STORE_KEY", "k2"}, {"CORVI_DISABLE_SECRET_TOOL", "1"}});
  EXPECT_EQ(wrongKey.exitCode, 1);
  EXPECT_EQ(wrongKey.out, "");
  EXPECT_EQ(wrongKey.err, "fatal: cannot decrypt corvi token `" + written +
                              "` (wrong CORVI_STORE_KEY or damaged file): cipher: message authentication failed\n");
  EXPECT_TRUE(fileExists(written)) << "a file that does not decrypt is kept";
}

// The keyring helper and the browser opener run without our secrets in
// their environment.
TEST_F(TokensProcessTest, ChildProgramsDoNotSeeTokenOrStoreKey) {
  useKeyring();
  tools.addXdgOpen();
  tools.putKeyringSecret(keyringOf("staging"), "keyring-token");
  const EnvOverrides secrets = {{"CORVI_TOKEN", "env-token"}, {"CORVI_STORE_KEY", "store-key"}};
  struct childCase {
    std::string name;
    std::vector<std::string> args;
    std::string program;
  };
  const childCase cases[] = {
      {"keyring", {"profiles", "use", "staging"}, "secret-tool"},
      {"browser", {"status", "--web", "--profile", "staging"}, "xdg-open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls recorded for the previous case would otherwise be checked again here.
    tools.clearInvocations();
    auto r = run(c.args, std::nullopt, secrets);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto calls = tools.invocations(c.program);
    // With no calls the loop below would pass without checking anything.
    ASSERT_FALSE(calls.empty());
    for (const auto& call : calls) {
      EXPECT_EQ(call.env.count("CORVI_TOKEN"), 0u);
      EXPECT_EQ(call.env.count("CORVI_STORE_KEY"), 0u);
      EXPECT_EQ(call.env.count("HOME"), 1u) << "the rest is passed on";
    }
  }
}

TEST_F(TokensProcessTest, HungKeyringReadsAsNoToken) {
  useKeyring();
  // A token does exist, so "not available" can only come from the delay.
  tools.putKeyringSecret(keyringOf("staging"), "slow");
  tools.setKeyringDelay(30);
  auto started = std::chrono::steady_clock::now();
  auto r = run({"status", "--profile", "staging"});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Session: not available\n"), std::string::npos) << r.out;
  // The bound proves the wait was cut short only while the helper's delay is longer than it; keep
  // that relation when changing either.
  EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
}  // namespace corvi::testsupport
