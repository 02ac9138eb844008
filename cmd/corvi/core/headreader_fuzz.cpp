// libFuzzer entry: arbitrary bytes as the lines of an answer's head, fed to
// the head reader as libcurl passes them on (whole lines, line end
// included), for an answer to GET and to HEAD. A head it takes must frame
// its body one way only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "cmd/corvi/core/headreader.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

void feed(std::string_view input, bool toHead) {
  using corvi::core::detail::headReader;
  headReader head(toHead);
  for (std::size_t end; (end = input.find('\n')) != std::string_view::npos;) {
    const headReader::state before = head.current();
    const headReader::state after = head.line(input.substr(0, end + 1));
    input.remove_prefix(end + 1);
    // Once the head has ended or failed, later lines (trailers) change nothing.
    if (before != headReader::state::reading) require(after == before);
  }
  if (head.current() == headReader::state::failed) {
    require(!head.err().message().empty());
    return;
  }
  if (head.current() != headReader::state::ended) return;
  require(head.begun());
  require(!head.bodyless() || head.statusCode() == 101);
  const auto& header = head.header();
  const auto te = header.find("Transfer-Encoding");
  const auto cl = header.find("Content-Length");
  if (te != header.end() && !head.http10()) {
    // Chunked, and nothing else frames it.
    require(te->second.size() == 1 && corvi::base::equalFold(te->second.front(), "chunked"));
    require(cl == header.end());
    require(head.declaredLength() == -1);
    return;
  }
  if (cl != header.end() && !cl->second.empty()) require(cl->second.size() == 1);
  require(head.declaredLength() >= -1);
  if (head.declaredLength() >= 0) {
    require(cl != header.end() && !cl->second.empty());
    std::int64_t n = 0;
    for (char c : cl->second.front()) {
      require(c >= '0' && c <= '9');
      n = n * 10 + (c - '0');
    }
    require(n == head.declaredLength());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  feed(input, false);
  feed(input, true);
  return 0;
}
