#include "cmd/corvi/core/tokens.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>

#include "base/base64.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/corvi/core/root.h"

namespace corvi::core {

namespace {

constexpr auto secretToolTimeout = std::chrono::seconds(5);
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;

// AES-256-GCM under SHA-256(key), the profile name as additional data.
class aesGCM {
 public:
  aesGCM() = default;
  explicit aesGCM(std::string key) : key_(std::move(key)) {}

  base::Result<std::string> seal(const std::string& nonce, std::string_view plaintext,
                                 std::string_view aad) const {
    return run(true, nonce, plaintext, aad);
  }
  base::Result<std::string> open(const std::string& nonce, std::string_view sealed,
                                 std::string_view aad) const {
    if (sealed.size() < tagSize) return authFailed();
    return run(false, nonce, sealed, aad);
  }

 private:
  static base::Error authFailed() { return base::newError("cipher: message authentication failed"); }

  base::Result<std::string> run(bool encrypt, const std::string& nonce, std::string_view input,
                                std::string_view aad) const {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    auto failed = [] { return base::newError("aes-256-gcm: cipher failure"); };
    if (!ctx) return failed();
    std::string_view data = encrypt ? input : input.substr(0, input.size() - tagSize);
    auto* key = reinterpret_cast<const unsigned char*>(key_.data());
    auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
    int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv)
                     : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv);
    if (ok != 1) return failed();
    int n = 0;
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    if (!aad.empty() &&
        update(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
               static_cast<int>(aad.size())) != 1) {
      return failed();
    }
    std::string out(data.size() + tagSize, '\0');
    auto* buf = reinterpret_cast<unsigned char*>(out.data());
    if (update(ctx.get(), buf, &n, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<int>(data.size())) != 1) {
      return failed();
    }
    int total = n;
    if (encrypt) {
      if (EVP_EncryptFinal_ex(ctx.get(), buf + total, &n) != 1) return failed();
      total += n;
      if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, buf + total) != 1) return failed();
      out.resize(static_cast<std::size_t>(total) + tagSize);
      return out;
    }
    std::string tag(input.substr(input.size() - tagSize));
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) != 1) return failed();
    if (EVP_DecryptFinal_ex(ctx.get(), buf + total, &n) != 1) return authFailed();
    out.resize(static_cast<std::size_t>(total + n));
    return out;
  }

  std::string key_;  // 32 bytes
};

base::Result<aesGCM> aead(const std::string& key) {
  if (base::trimSpace(key).empty()) {
    return base::newError("CORVI_STORE_KEY is required for encrypted file token storage");
  }
  unsigned char digest[32];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return base::newError("sha-256: digest failure");
  }
  return aesGCM(std::string(reinterpret_cast<const char*>(digest), len));
}

base::ProcessSpec secretToolSpec(const std::string& binary, std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.program = binary;
  spec.args = std::move(args);
  static base::DiscardWriter discard;
  spec.err = &discard;
  return spec;
}

tokenLookup lookupIn(const std::vector<namedTokenReader>& readers, const base::Context& ctx,
                     std::string_view profile, bool skipEnv) {
  for (const auto& named : readers) {
    if (skipEnv && named.name == "env") continue;
    auto token = named.reader->Get(ctx, profile);
    if (!token.ok()) {
      if (base::is(token.err(), errTokenNotFound())) continue;
      return {"", named.name, token.err()};
    }
    std::string trimmed = base::trimSpace(*token);
    if (!trimmed.empty()) return {trimmed, named.name, base::Error()};
  }
  return {"", "", errTokenNotFound()};
}

}  // namespace

const base::Error& errTokenNotFound() {
  static const base::Error err = base::newError("token not found");
  return err;
}

base::Result<std::string> envTokenStore::Get(const base::Context&, std::string_view) const {
  std::string token = base::trimSpace(env ? env("CORVI_TOKEN") : "");
  if (token.empty()) return errTokenNotFound();
  return token;
}

base::Result<std::string> secretToolStore::Get(const base::Context& ctx, std::string_view profile) const {
  std::string name = cleanProfileName(profile);
  auto out = base::captureOutput(ctx.withTimeout(secretToolTimeout),
                                 secretToolSpec(binary, {"lookup", "application", "corvi", "profile", name}));
  // A locked keyring, a missing entry or a hung helper all read as no token.
  if (!out.ok()) return errTokenNotFound();
  std::string token = base::trimSpace(*out);
  if (token.empty()) return errTokenNotFound();
  return token;
}

base::Error secretToolStore::Set(const base::Context& ctx, std::string_view profile,
                                 std::string_view token) const {
  std::string name = cleanProfileName(profile);
  // The token goes on standard input: argv is visible to every local user.
  auto spec = secretToolSpec(binary, {"store", "--label", "corvi " + name, "application", "corvi",
                                      "profile", name});
  spec.stdinData = std::string(token);
  if (base::runProcess(ctx.withTimeout(secretToolTimeout), spec)) {
    return base::newError("secret-tool store failed");
  }
  return base::Error();
}

base::Error secretToolStore::Delete(const base::Context& ctx, std::string_view profile) const {
  std::string name = cleanProfileName(profile);
  (void)base::runProcess(ctx.withTimeout(secretToolTimeout),
                         secretToolSpec(binary, {"clear", "application", "corvi", "profile", name}));
  return base::Error();
}

std::string encryptedFileStore::path(std::string_view profile) const {
  return base::joinPath(dir, base::base64::encodeRawURL(cleanProfileName(profile)) + ".json");
}

base::Result<std::string> encryptedFileStore::Get(const base::Context&, std::string_view profile) const {
  std::string file = path(profile);
  auto data = base::readFile(file);
  if (!data.ok()) {
    if (base::isNotExist(data.err())) return errTokenNotFound();
    return data.err();
  }
  encryptedTokenFile stored;
  if (auto err = base::json::unmarshal(*data, stored)) return err;
  auto nonce = base::base64::decodeStd(stored.Nonce);
  if (!nonce.ok()) return nonce.err();
  auto sealed = base::base64::decodeStd(stored.Ciphertext);
  if (!sealed.ok()) return sealed.err();
  // A damaged file must fail here, not inside the cipher.
  if (nonce->size() != nonceSize) {
    return base::errorf("corvi token file `%s` is damaged: nonce has %d bytes, want %d", file,
                        nonce->size(), nonceSize);
  }
  auto cipher = aead(key);
  if (!cipher.ok()) return cipher.err();
  auto token = cipher->open(*nonce, *sealed, cleanProfileName(profile));
  if (!token.ok()) {
    return base::errorf("cannot decrypt corvi token `%s` (wrong CORVI_STORE_KEY or damaged file): %w", file,
                        token.err());
  }
  std::string trimmed = base::trimSpace(*token);
  if (trimmed.empty()) return errTokenNotFound();
  return trimmed;
}

base::Error encryptedFileStore::Set(const base::Context&, std::string_view profile,
                                    std::string_view token) const {
  std::string plaintext = base::trimSpace(token);
  if (plaintext.empty()) return base::newError("empty token");
  if (auto err = base::mkdirAll(dir, 0700)) {
    return configPathAccessError("create encrypted corvi token directory", dir, err);
  }
  if (auto err = base::chmodPath(dir, 0700)) {
    return configPathAccessError("protect encrypted corvi token directory", dir, err);
  }
  auto cipher = aead(key);
  if (!cipher.ok()) return cipher.err();
  std::string nonce(nonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
    return base::newError("read random nonce: random source failure");
  }
  auto sealed = cipher->seal(nonce, plaintext, cleanProfileName(profile));
  if (!sealed.ok()) return sealed.err();
  encryptedTokenFile stored{1, base::base64::encodeStd(nonce), base::base64::encodeStd(*sealed)};
  auto text = base::json::marshalIndent(stored, "  ");
  if (!text.ok()) return text.err();
  std::string file = path(profile);
  // Temp file and rename: a failed write never leaves half a token file.
  if (auto err = base::writeFileAtomic(file, *text + "\n", 0600)) {
    return configPathAccessError("write encrypted corvi token", file, err);
  }
  return base::Error();
}

base::Error encryptedFileStore::Delete(const base::Context&, std::string_view profile) const {
  auto err = base::removeFile(path(profile));
  if (err && !base::isNotExist(err)) return err;
  return base::Error();
}

tokenLookup tokenStoreBundle::get(const base::Context& ctx, std::string_view profile) const {
  return lookupIn(readers, ctx, profile, false);
}

tokenLookup tokenStoreBundle::getPersistent(const base::Context& ctx, std::string_view profile) const {
  return lookupIn(readers, ctx, profile, true);
}

base::Result<std::string> tokenStoreBundle::set(const base::Context& ctx, std::string_view profile,
                                                std::string_view token) const {
  if (!writer) {
    return base::newError("no secure persistent token store available; install secret-tool or set CORVI_STORE_KEY");
  }
  if (auto err = writer->Set(ctx, profile, token)) return err;
  return writerName;
}

base::Error tokenStoreBundle::remove(const base::Context& ctx, std::string_view profile) const {
  if (!writer) return base::Error();
  return writer->Delete(ctx, profile);
}

tokenStoreBundle defaultTokenStores(const std::string& configDir, const envLookup& env) {
  auto lookup = [&env](std::string_view name) { return env ? env(name) : std::string(); };
  tokenStoreBundle bundle;
  if (!base::trimSpace(lookup("CORVI_TOKEN")).empty()) {
    bundle.readers.push_back({"env", std::make_shared<envTokenStore>(env)});
  }
  if (base::trimSpace(lookup("CORVI_DISABLE_SECRET_TOOL")).empty()) {
    if (auto binary = base::lookPath("secret-tool", lookup); binary.ok()) {
      auto store = std::make_shared<secretToolStore>(*binary);
      bundle.readers.push_back({"secret-tool", store});
      bundle.writerName = "secret-tool";
      bundle.writer = store;
    }
  }
  std::string key = base::trimSpace(lookup("CORVI_STORE_KEY"));
  if (!bundle.writer && !key.empty()) {
    auto store = std::make_shared<encryptedFileStore>(base::joinPath(configDir, "tokens"), key);
    bundle.readers.push_back({"encrypted-file", store});
    bundle.writerName = "encrypted-file";
    bundle.writer = store;
  }
  return bundle;
}

base::Result<localState> prepare(app& a, const rootOptions& opts) {
  if (!base::trimSpace(opts.configDir).empty()) a.configDir = opts.configDir;
  auto dir = a.effectiveConfigDir();
  if (!dir.ok()) return dir.err();
  auto cfg = loadConfig(*dir);
  if (!cfg.ok()) return cfg.err();
  return localState{*dir, std::move(cfg.value()), defaultTokenStores(*dir, a.env)};
}

}  // namespace corvi::core
