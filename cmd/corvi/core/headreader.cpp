#include "cmd/corvi/core/headreader.h"

#include <limits>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/headercheck.h"

namespace corvi::core::detail {

namespace {

// Go's %q of a list of strings: ["a" "b"].
std::string quotedList(const std::vector<std::string>& values) {
  std::string quoted;
  for (const auto& v : values) quoted += (quoted.empty() ? "" : " ") + base::format("%q", v);
  return "[" + quoted + "]";
}

// A server's line in an error, as Go quotes it but without the quotes: a
// control byte in it must not reach a terminal or a log as it is.
std::string shownLine(std::string_view line) {
  std::string quoted = base::format("%q", line);
  return quoted.substr(1, quoted.size() - 2);
}

// A line as Go's reader gives it: without its line feed and one CR before it.
std::string_view withoutLineEnd(std::string_view line) {
  if (base::hasSuffix(line, "\n")) {
    line.remove_suffix(1);
    if (base::hasSuffix(line, "\r")) line.remove_suffix(1);
  }
  return line;
}

// Go's ParseHTTPVersion: "HTTP/" and one digit, a dot and one digit.
bool goHTTPVersion(std::string_view v) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && base::hasPrefix(v, "HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

// Go's strconv.Atoi of a status code of three characters, -1 for none: a
// sign may lead its digits, and it must not be negative.
int goStatusCode(std::string_view code) {
  if (code.size() != 3) return -1;
  const bool negative = code.front() == '-';
  if (code.front() == '+' || negative) code.remove_prefix(1);
  int value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return negative && value != 0 ? -1 : value;
}

// A status line's code, as Go's ReadResponse reads it, or why it refuses
// the line: split at its first blank into a version and a status, whose
// first word is the code.
base::Result<int> goStatusLine(std::string_view raw) {
  const std::string_view line = withoutLineEnd(raw);
  const auto [version, status, found] = base::cut(line, " ");
  if (!found) return base::errorf("malformed HTTP response %q", line);
  const std::string code = base::cut(base::trimLeft(status, " "), " ").before;
  const int value = goStatusCode(code);
  if (value < 0) return base::errorf("malformed HTTP status code %q", code);
  if (!goHTTPVersion(version)) return base::errorf("malformed HTTP version %q", version);
  return value;
}

}  // namespace

headReader::state headReader::fail(base::Error err) {
  err_ = std::move(err);
  state_ = state::failed;
  return state_;
}

headReader::state headReader::line(std::string_view raw) {
  if (state_ != state::reading || raw.empty()) return state_;
  if (atStatusLine_) return statusLine(raw);
  if (raw.front() == '\r' || raw.front() == '\n') {
    // Where libcurl ends the head. Go ends it only at an empty line: it
    // takes off the line feed and one CR before it, and reads anything else
    // as a field line, which this one cannot be.
    if (raw == "\n" || raw == "\r\n") return endHead();
    const std::string_view goLine = withoutLineEnd(raw);
    if (goLine.find(':') == std::string_view::npos) {
      return fail(base::newError(base::format("malformed MIME header: missing colon: %q", goLine)));
    }
    return fail(base::newError("malformed MIME header line: " + shownLine(goLine)));
  }
  std::string_view text = raw;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.front() == ' ' || text.front() == '\t') {
    // A folded line continues the field before it, joined by one blank (textproto).
    if (auto field = header_.find(lastField_); field != header_.end() && !field->second.empty()) {
      std::string& value = field->second.back();
      value += (value.empty() ? "" : " ") + std::string(trimASCIISpace(text));
      if (lastField_ == "Transfer-Encoding") foldedTE_ = true;
    }
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    // A name with a blank before its colon is kept as it stands, as Go
    // keeps it: no framing is read from such a field, as curl reads none.
    const std::string_view rawName = text.substr(0, colon);
    std::string name =
        rawName.find_first_of(" \t") == std::string_view::npos ? canonicalHeaderKey(rawName) : std::string(rawName);
    header_[name].push_back(std::string(trimASCIISpace(text.substr(colon + 1))));
    lastField_ = std::move(name);
  }
  return state_;
}

// libcurl reads the first line of a head as its status line, and only that
// one: a later line that starts with "HTTP/" is a field line. It is judged
// as Go judges it, a blank line (which Go never skips) included.
headReader::state headReader::statusLine(std::string_view raw) {
  atStatusLine_ = false;
  begun_ = true;
  auto code = goStatusLine(raw);
  if (!code.ok()) return fail(code.err());
  std::string_view text = raw;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  header_.clear();
  lastField_.clear();
  foldedTE_ = false;
  status_ = base::trimLeft(base::cut(text, " ").after, " ");
  http10_ = base::hasPrefix(text, "HTTP/1.0");
  statusCode_ = *code;
  return state_;
}

headReader::state headReader::endHead() {
  if (statusCode_ / 100 == 1 && statusCode_ != 101) {
    // An interim answer: the final one's head follows, after five at most.
    if (++interims_ > maxInterims) return fail(base::newError("net/http: too many 1xx informational responses"));
    atStatusLine_ = true;
    return state_;
  }
  auto length = readsFraming_ ? readFraming() : base::Result<std::int64_t>(std::int64_t{-1});
  if (!length.ok()) return fail(length.err());
  declaredLength_ = *length;
  bodyless_ = statusCode_ == 101;
  state_ = state::ended;
  return state_;
}

// Go's reading of an answer's framing (parseTransferEncoding, fixLength and
// parseContentLength), once its head is in. Transfer-Encoding, on an
// HTTP/1.1 answer, must be one field whose value is "chunked": anything
// else could be read one way by curl and another by a proxy on the way, as
// a smuggled answer would be; a value folded over two lines too, as curl
// reads only its first. On an HTTP/1.0 answer the field is ignored. A
// chunked answer's Content-Length is dropped; different values in several
// fields, or one value that is not a decimal number of at most 63 bits
// ("2, 5", "+2", "0x2"), refuse the answer too. An answer that cannot carry
// a body (1xx, 204, 304) has no length judged; one to HEAD has, as Go
// reports its length. Returns the declared length, -1 when there is none.
base::Result<std::int64_t> headReader::readFraming() {
  if (auto te = header_.find("Transfer-Encoding"); te != header_.end() && !http10_) {
    if (te->second.size() > 1) return base::newError("too many transfer encodings: " + quotedList(te->second));
    const std::string value = te->second.empty() ? "" : te->second.front();
    if (!base::equalFold(value, "chunked") || foldedTE_) {
      return base::newError(base::format("unsupported transfer encoding: %q", value));
    }
    header_.erase("Content-Length");
    return std::int64_t{-1};
  }
  auto field = header_.find("Content-Length");
  if (field == header_.end() || field->second.empty()) return std::int64_t{-1};
  std::vector<std::string>& values = field->second;
  if (values.size() > 1) {
    for (const auto& v : values) {
      if (v != values.front()) {
        return base::newError("http: message cannot contain multiple Content-Length headers; got " +
                                quotedList(values));
      }
    }
    values.resize(1);
  }
  if (!toHead_ && (statusCode_ / 100 == 1 || statusCode_ == 204 || statusCode_ == 304)) return std::int64_t{-1};
  const std::string& value = values.front();
  if (value.empty()) return base::newError(base::format("invalid empty Content-Length %q", value));
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t n = 0;
  for (char c : value) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (c < '0' || c > '9' || n > (most - digit) / 10) {
      return base::newError(base::format("bad Content-Length %q", value));
    }
    n = n * 10 + digit;
  }
  return static_cast<std::int64_t>(n);
}

}  // namespace corvi::core::detail
