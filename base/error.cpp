/*
 * Supplies the two private error kinds behind newError and wrapError, and the search by identity
 * along a chain.
 */
#include "base/error.h"

namespace corvi::base {
namespace {

class textError final : public ErrorNode {
 public:
  explicit textError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

class wrappedError final : public ErrorNode {
 public:
  wrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  // An empty cause gives nullptr, so the chain ends here rather than in an empty Error.
  const Error* unwrap() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error newError(std::string text) { return makeError<textError>(std::move(text)); }

Error wrapError(std::string text, Error cause) {
  return makeError<wrappedError>(std::move(text), std::move(cause));
}

bool is(const Error& err, const Error& target) {
  // The loop stops at an empty error and could not match one, so "no error" is compared here.
  if (!target) return !err;
  for (const Error* e = &err; e != nullptr && *e; e = e->unwrap()) {
    if (*e == target) return true;
  }
  return false;
}

}  // namespace corvi::base
