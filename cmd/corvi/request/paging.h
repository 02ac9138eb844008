// Offset paging of collections (`api --all`): every page of a GET list,
// merged into one JSON document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/request/runner.h"

namespace corvi::request {

// The pagination object a page carries in "meta" or, failing that, "data".
struct apiPagination {
  std::int64_t Total = 0;
  std::int64_t ObjectsPerPage = 0;
  std::int64_t Offset = 0;
  std::optional<std::int64_t> Page;  // written whenever the server sent it, 0 included
  std::int64_t TotalPages = 0;
  std::int64_t NextOffset = 0;
  std::int64_t PrevOffset = 0;
};
CORVI_JSON_RECORD(apiPagination, CORVI_JSON_OMITEMPTY(Total, "total"),
                  CORVI_JSON_OMITEMPTY(ObjectsPerPage, "objectsPerPage"), CORVI_JSON_OMITEMPTY(Offset, "offset"),
                  CORVI_JSON_OMITEMPTY(Page, "page"), CORVI_JSON_OMITEMPTY(TotalPages, "totalPages"),
                  CORVI_JSON_OMITEMPTY(NextOffset, "nextOffset"), CORVI_JSON_OMITEMPTY(PrevOffset, "prevOffset"))

// The "meta" object of the merged document.
struct apiAllMeta {
  int PagesFetched = 0;
  int Items = 0;
  bool Truncated = false;
  std::int64_t LastNextOffset = 0;
  std::optional<apiPagination> Pagination;
};
CORVI_JSON_RECORD(apiAllMeta, CORVI_JSON_FIELD(PagesFetched, "pagesFetched"), CORVI_JSON_OMITEMPTY(Items, "items"),
                  CORVI_JSON_OMITEMPTY(Truncated, "truncated"),
                  CORVI_JSON_OMITEMPTY(LastNextOffset, "lastNextOffset"),
                  CORVI_JSON_OMITEMPTY(Pagination, "pagination"))

base::Error runAPIAllRequest(const base::Context& ctx, core::app& a, const core::rootOptions& opts,
                             const core::configFile& cfg, std::string_view profile,
                             const core::tokenStoreBundle& tokens, const std::string& targetURL,
                             const apiRequestOptions& options, core::saveFile& saved);

base::Result<std::int64_t> initialOffset(std::string_view targetURL);
// The target with "offset" set and, unless a count or limit is named, count=100.
base::Result<std::string> apiPageURL(std::string_view targetURL, std::int64_t offset);
base::Result<std::optional<apiPagination>> decodeAPIPagination(std::string_view body);
std::optional<apiPagination> paginationFromObject(const base::json::Value& member);

// A decoded page and its "data" member; either may be absent.
struct apiAllPage {
  std::optional<base::json::Value> page;
  std::optional<base::json::Value> data;
};
base::Result<apiAllPage> decodeAPIAllPage(std::string_view body);

// Text held as a list of pieces: growing it never copies what it already
// holds, which a single string does (and then briefly holds it twice).
// A piece is never split across chunks.
class chunkedText {
 public:
  void append(std::string_view piece);
  // The piece with `indent` written after each of its line feeds.
  void appendIndented(std::string_view piece, std::string_view indent);
  void append(chunkedText&& other);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<std::string>& chunks() const { return chunks_; }
  // A copy of bytes [begin, end).
  std::string slice(std::size_t begin, std::size_t end) const;
  // Frees the chunks that end at or before `offset`; slices of them are then gone.
  void releaseBefore(std::size_t offset);
  std::string str() const;
  // The whole text, each chunk freed as soon as it is copied.
  std::string take() &&;

 private:
  std::vector<std::string> chunks_;
  std::vector<std::size_t> starts_;  // offset of each chunk
  std::size_t size_ = 0;
};

// The merged document of `--all`, in pieces to be written in order.
struct apiAllOutput {
  chunkedText text;  // indented, one final line feed
  int pagesFetched = 0;
  int items = 0;
  bool truncated = false;
  std::int64_t lastNextOffset = 0;
};

// Merges pages as they arrive: each page is parsed once, its items are
// encoded into the output at once and the parsed page is dropped. The
// output is a list of all items while every page is a list; from the first
// page that is not, it is the list of pages, and the earlier pages are
// rebuilt from their encoded items.
class apiAllMerger {
 public:
  // Adds one page body and returns the pagination it carries.
  base::Result<std::optional<apiPagination>> add(std::string_view body);
  base::Result<apiAllOutput> finish(const std::optional<apiPagination>& pagination, bool truncated,
                                    std::int64_t lastNextOffset) &&;

 private:
  // Where a list page's items end in `body_`, and the page without its
  // "data" member, compact (empty when the page itself is the list). That
  // shell is kept as the bytes that differ from the shell before: pages of
  // one collection mostly differ in a few digits of their meta.
  struct listPage {
    std::size_t end = 0;
    std::uint32_t shellPrefix = 0, shellSuffix = 0, shellMiddle = 0;
  };
  void keepShell(listPage& page, std::string shell);
  base::Error switchToPages();
  void appendItem(const base::json::Value& item);
  void appendPage(const base::json::Value& page);

  int pages_ = 0;
  int items_ = 0;
  bool listForm_ = true;
  chunkedText body_;  // items, or pages, each on its own line at depth two
  std::vector<listPage> listPages_;
  std::string shellMiddles_;
  std::string lastShell_;
};

struct apiAllDocument {
  std::string text;  // indented, one final line feed
  int pagesFetched = 0;
  int items = 0;
  bool truncated = false;
  std::int64_t lastNextOffset = 0;
};
// The merged document of whole pages at once.
base::Result<apiAllDocument> aggregateAPIAllPages(const std::vector<std::string>& pages,
                                                  const std::optional<apiPagination>& pagination, bool truncated,
                                                  std::int64_t lastNextOffset);

}  // namespace corvi::request
