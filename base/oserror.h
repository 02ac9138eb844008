// The errors of system calls as Go's os package words them: a bare errno
// ("no such file or directory") and the path or link it happened on
// ("open PATH: CAUSE"). Every stream and file helper of base shares them.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace corvi::base {

// Go's text for an errno value: glibc's strerror with a lower-case first
// letter ("no such file or directory", "permission denied").
std::string errnoText(int errnum);

// A bare system error (Go's syscall.Errno); the cause inside PathError.
class ErrnoError final : public ErrorNode {
 public:
  explicit ErrnoError(int errnum) : errno_(errnum) {}
  std::string message() const override { return errnoText(errno_); }
  int errnum() const { return errno_; }

 private:
  int errno_;
};

Error errnoError(int errnum);

// Go's *fs.PathError: "OP PATH: CAUSE". The cause is usually an
// ErrnoError, or one of the sentinels below.
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string message() const override { return op_ + " " + path_ + ": " + cause_.message(); }
  const Error* unwrap() const override { return &cause_; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  Error cause_;
};

// Go's *os.LinkError: "OP OLD NEW: CAUSE" (rename).
class LinkError final : public ErrorNode {
 public:
  LinkError(std::string op, std::string from, std::string to, Error cause)
      : op_(std::move(op)), from_(std::move(from)), to_(std::move(to)), cause_(std::move(cause)) {}
  std::string message() const override {
    return op_ + " " + from_ + " " + to_ + ": " + cause_.message();
  }
  const Error* unwrap() const override { return &cause_; }

 private:
  std::string op_;
  std::string from_;
  std::string to_;
  Error cause_;
};

// PathError{op, path, ErrnoError{errnum}}.
Error pathError(std::string op, std::string path, int errnum);

// The errno of the first ErrnoError in the chain, or 0.
int errnoOf(const Error& err);
// errors.Is(err, fs.ErrNotExist / fs.ErrExist / fs.ErrPermission).
bool isNotExist(const Error& err);
bool isExist(const Error& err);
bool isPermission(const Error& err);

}  // namespace corvi::base
