// Go-style formatting (fmt.Sprintf) for the message texts the program
// prints: verbs %s %v %d %q %t %w %x %X %f %g %e %c %%, with the flags
// '-', '+', '0', ' ', '#', a width and a precision.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace corvi::base {

// One argument of format(); made implicitly from the usual value types.
class FmtArg {
 public:
  enum class Kind { String, Int, Uint, Float, Bool, Err, Strings };

  FmtArg(const std::string& s) : kind_(Kind::String), str_(s) {}        // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::String), str_(s) {}          // NOLINT
  FmtArg(const char* s) : kind_(Kind::String), str_(s ? s : "") {}      // NOLINT
  FmtArg(bool b) : kind_(Kind::Bool), b_(b) {}                          // NOLINT
  FmtArg(double d) : kind_(Kind::Float), f_(d) {}                       // NOLINT
  FmtArg(float d) : kind_(Kind::Float), f_(d), float32_(true) {}        // NOLINT
  FmtArg(const Error& e) : kind_(Kind::Err), err_(e) {}                 // NOLINT
  FmtArg(const std::vector<std::string>& v) : kind_(Kind::Strings), list_(v) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>, int> = 0>
  FmtArg(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      i_ = static_cast<std::int64_t>(i);
    } else {
      kind_ = Kind::Uint;
      u_ = static_cast<std::uint64_t>(i);
    }
  }

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool isFloat32() const { return float32_; }
  bool b() const { return b_; }
  const Error& err() const { return err_; }
  const std::vector<std::string>& list() const { return list_; }

 private:
  Kind kind_ = Kind::String;
  std::string str_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  bool float32_ = false;
  bool b_ = false;
  Error err_;
  std::vector<std::string> list_;
};

// Formats like Go's fmt.Sprintf. Mismatches print Go's markers
// ("%!d(string=x)", "%!s(MISSING)", "%!(EXTRA ...)").
std::string vformat(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return vformat(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// fmt.Errorf: the text of format(); the first %w argument becomes the
// wrapped cause, so is()/as() find it.
Error verrorf(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  return verrorf(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// strconv.Quote: a double-quoted Go string literal; non-printable runes
// and invalid UTF-8 bytes are escaped.
std::string goQuote(std::string_view s);

// A word as a POSIX shell reads it back: as it is where it holds only
// letters, digits and "-_./:@,", else in single quotes ('' for none).
std::string shellQuote(std::string_view word);

// strconv.FormatFloat(f, 'g', -1, 64) as %v prints a float64.
std::string formatFloatV(double f);

// strconv.FormatFloat for fmt 'e' 'E' 'f' 'g' 'G'; prec -1 is the shortest
// text that reads back as the same value at bitSize (32 or 64).
std::string formatFloat(double f, char fmt, int prec, int bitSize = 64);

}  // namespace corvi::base
