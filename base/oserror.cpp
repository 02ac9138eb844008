/*
 * Builds errors from errno values and classifies them again. The three predicates all rest on
 * errnoOf, which looks through wrapping errors, so a path error answers as its bare cause does.
 */
#include "base/oserror.h"

#include <cerrno>
#include <cstring>

namespace corvi::base {

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // Lowers "Permission denied" to "permission denied", but leaves a word that opens with two
  // capitals, such as an abbreviation, alone.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error errnoError(int errnum) { return makeError<ErrnoError>(errnum); }

Error pathError(std::string op, std::string path, int errnum) {
  return makeError<PathError>(std::move(op), std::move(path), errnoError(errnum));
}

int errnoOf(const Error& err) {
  const ErrnoError* e = as<ErrnoError>(err);
  // 0 matches none of the constants tested below, so an error without an errno fails every
  // predicate.
  return e ? e->errnum() : 0;
}

bool isNotExist(const Error& err) { return errnoOf(err) == ENOENT; }
bool isExist(const Error& err) {
  int e = errnoOf(err);
  return e == EEXIST || e == ENOTEMPTY;
}
bool isPermission(const Error& err) {
  int e = errnoOf(err);
  return e == EACCES || e == EPERM;
}

}  // namespace corvi::base
