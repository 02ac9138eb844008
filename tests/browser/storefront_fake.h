// A fake storefront on the in-process test server: the public storefront
// API the runtime modules talk to (cart, checkout, catalog, pricing,
// digital purchases, PayPal setup), the embedded runtime files and the
// test pages, and the verdict a page posts when its checks are done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/fake_server.h"

namespace corvi::testsupport {

// Where every public storefront endpoint lies.
inline const std::string kStorefrontApi = "/api/v1/public/v1";

class storefrontFake {
 public:
  explicit storefrontFake(FakeServer& server);
  storefrontFake(const storefrontFake&) = delete;
  storefrontFake& operator=(const storefrontFake&) = delete;
  ~storefrontFake();

  // The page's verdict (JSON), once posted; nullopt after the timeout.
  std::optional<std::string> waitForVerdict(std::chrono::milliseconds timeout);

 private:
  void installPages(FakeServer& server);
  void installCart(FakeServer& server);
  void installCatalog(FakeServer& server);
  void installAccount(FakeServer& server);

  struct cartState;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> verdict_;
  bool closing_ = false;
  std::unique_ptr<cartState> cart_;
};

}  // namespace corvi::testsupport
