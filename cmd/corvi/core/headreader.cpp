#include "cmd/corvi/core/headreader.h"

#include <limits>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/headercheck.h"

namespace corvi::core::detail {

namespace {

// The status code of a status line's rest ("200 OK"), 0 when none.
int statusCodeOf(std::string_view status) {
  int code = 0;
  for (std::size_t i = 0; i < 3 && i < status.size(); ++i) {
    if (status[i] < '0' || status[i] > '9') return code;
    code = code * 10 + (status[i] - '0');
  }
  return code;
}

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

}  // namespace

headReader::state headReader::fail(base::Error err) {
  err_ = std::move(err);
  state_ = state::failed;
  return state_;
}

headReader::state headReader::line(std::string_view raw) {
  if (state_ != state::reading || raw.empty()) return state_;
  if (raw.front() == '\r' || raw.front() == '\n') {
    // Where libcurl ends the head. Go ends it only at an empty line: it
    // takes off the line feed and one CR before it, and reads anything else
    // as a field line, which this one cannot be.
    if (raw == "\n" || raw == "\r\n") return endHead();
    std::string_view goLine = raw;
    if (base::hasSuffix(goLine, "\n")) goLine.remove_suffix(1);
    if (base::hasSuffix(goLine, "\r")) goLine.remove_suffix(1);
    if (goLine.find(':') == std::string_view::npos) {
      return fail(base::newError(base::format("malformed MIME header: missing colon: %q", goLine)));
    }
    return fail(base::newError("malformed MIME header line: " + shownLine(goLine)));
  }
  std::string_view text = raw;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (atStatusLine_) {
    // libcurl reads the first line of a head as its status line, and only
    // that one: a later line that starts with "HTTP/" is a field line.
    atStatusLine_ = false;
    begun_ = true;
    header_.clear();
    lastField_.clear();
    foldedTE_ = false;
    status_ = base::trimLeft(base::cut(text, " ").after, " ");
    http10_ = base::hasPrefix(text, "HTTP/1.0");
    statusCode_ = statusCodeOf(status_);
  } else if (text.front() == ' ' || text.front() == '\t') {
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

headReader::state headReader::endHead() {
  if (atStatusLine_) return state_;  // libcurl passes no blank line before a status line
  if (statusCode_ / 100 == 1 && statusCode_ != 101) {
    // An interim answer: the final one's head follows.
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
