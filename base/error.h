// Errors are values with a chain, as the rest of the program expects:
// wrap with %w, find a kind with as<T>(), compare sentinels with is().
// Nothing is thrown across layers; functions return Error or Result<T>.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvi::base {

class Error;

// One link of an error chain. Kinds derive from it; nodes are immutable
// and shared, so copying an Error is cheap and keeps its identity.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string message() const = 0;
  // The wrapped error, or nullptr at the end of the chain.
  virtual const Error* unwrap() const { return nullptr; }
  // An exit code this error asks the process to end with (exitCodeError,
  // a child's exit status); none for most kinds.
  virtual std::optional<int> exitCode() const { return std::nullopt; }
};

// Ignoring one is a bug: a failure would pass unnoticed. Discard on purpose with (void).
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this holds an error, as Go's `err != nil`.
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The error's text; empty for no error.
  std::string message() const { return node_ ? node_->message() : std::string(); }
  const ErrorNode* node() const noexcept { return node_.get(); }
  const Error* unwrap() const { return node_ ? node_->unwrap() : nullptr; }

  // Identity, not text: two errors are the same when they share a node.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error with a fixed text (errors.New). Each call makes a new
// identity, so a sentinel is one such value kept in a variable.
Error newError(std::string text);

// Builds an error of kind T from its constructor arguments.
template <class T, class... Args>
Error makeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A text that wraps a cause: message() gives `text`, unwrap() the cause.
// This is what errorf builds for a %w verb.
Error wrapError(std::string text, Error cause);

// True when `target` is `err` or any error in its chain (by identity).
bool is(const Error& err, const Error& target);

// The first node of kind T in the chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (const Error* e = &err; e != nullptr && *e; e = e->unwrap()) {
    if (auto* hit = dynamic_cast<const T*>(e->node())) return hit;
  }
  return nullptr;
}

namespace detail {
[[noreturn]] inline void valueOfFailedResult(const Error& err) {
  std::fprintf(stderr, "corvi: value of a failed result taken: %s\n", err.message().c_str());
  std::abort();
}
}  // namespace detail

// A value or an error (Go's `(T, error)`).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const noexcept { return err_.ok(); }
  const Error& err() const noexcept { return err_; }

  // Reading the value of a failed result is a bug in the caller: it stops
  // the process rather than hand out a default that looks like an answer.
  T& value() & {
    checked();
    return value_;
  }
  const T& value() const& {
    checked();
    return value_;
  }
  T&& value() && {
    checked();
    return std::move(value_);
  }
  T* operator->() {
    checked();
    return &value_;
  }
  const T* operator->() const {
    checked();
    return &value_;
  }
  T& operator*() & {
    checked();
    return value_;
  }
  const T& operator*() const& {
    checked();
    return value_;
  }

 private:
  void checked() const {
    if (!err_.ok()) detail::valueOfFailedResult(err_);
  }

  T value_{};
  Error err_;
};

}  // namespace corvi::base
