/*
 * Collects a GET list page by page and writes it as one JSON document. runAPIAllRequest drives the
 * loop: it builds each page URL, sends the request and hands the body to apiAllMerger::add, whose
 * returned pagination decides the next offset or the end. The merger encodes what it receives into
 * a chunkedText right away, first as items and, once a page is not a list, as whole pages. finish
 * consumes the merger, so it comes after the last add; it puts the meta around the text, which is
 * then redacted, saved or printed.
 */
#include "cmd/corvi/request/paging.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/http.h"

namespace corvi::request {

namespace {

base::Error notJSONPageError() {
  return core::newCLIError("--all requires JSON page responses",
                           {"fetch a single page without `--all` if the endpoint is not a JSON list"});
}

// Decodes just the one member; the optional stays empty when "pagination" is missing or null.
struct paginationHolder {
  std::optional<apiPagination> Pagination;
};
CORVI_JSON_RECORD(paginationHolder, CORVI_JSON_FIELD(Pagination, "pagination"))

// The two members of a page that may carry its pagination.
struct pageMembers {
  // Both stay raw so that each is parsed on its own: a meta that cannot be used does not keep data
  // from being tried.
  base::json::RawJSON Meta;
  base::json::RawJSON Data;
};
CORVI_JSON_RECORD(pageMembers, CORVI_JSON_FIELD(Meta, "meta"), CORVI_JSON_FIELD(Data, "data"))

std::string firstValue(const base::url::Values& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

// A missing or blank offset means 0. Of repeated ones the first counts, so "offset=200&offset=5"
// starts at 200.
base::Result<std::int64_t> initialOffset(std::string_view targetURL) {
  auto u = base::url::parse(targetURL);
  if (!u.ok()) return u.err();
  std::string text = base::trimSpace(firstValue(u->query(), "offset"));
  if (text.empty()) return std::int64_t{0};
  // A decimal integer with an optional sign, within 64 bits, that is not
  // negative ("-0" and "+7" included).
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (negative || digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  // A lone sign leaves no digits and is an error, not 0.
  bool ok = !digits.empty();
  for (char c : digits) {
    // Tests for overflow before multiplying, since signed overflow is undefined. For
    // 9223372036854775807 the value before the last digit is 922337203685477580, and (INT64_MAX -
    // 7) / 10 is the same number, so it passes; with a last 8 the bound drops to
    // 922337203685477579 and the text is refused.
    if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10) {
      ok = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (!ok || (negative && value != 0)) return base::errorf("invalid pagination offset %q", text);
  return value;
}

base::Result<std::string> apiPageURL(std::string_view targetURL, std::int64_t offset) {
  auto u = base::url::parse(targetURL);
  if (!u.ok()) return u.err();
  base::url::Values query = u->query();
  // Replaces all offsets the target had, so the URL names exactly one.
  query["offset"] = {std::to_string(offset)};
  // A blank value counts as not named: "count=&limit=" becomes count=100 and keeps its empty
  // limit.
  if (firstValue(query, "count").empty() && firstValue(query, "limit").empty()) query["count"] = {"100"};
  u->rawQuery = base::url::encodeValues(query);
  return u->string();
}

// A pagination that does not decode, such as a nextOffset of 1.5, is reported as none rather than
// as an error, which lets callers go on from "meta" to "data".
std::optional<apiPagination> paginationFromObject(const base::json::Value& member) {
  if (!member.is_object()) return std::nullopt;
  paginationHolder holder;
  if (base::json::unmarshalValue(member, holder)) return std::nullopt;
  return holder.Pagination;
}

// Only text that does not parse is an error. A blank body, or JSON that is not an object, simply
// has no pagination.
base::Result<std::optional<apiPagination>> decodeAPIPagination(std::string_view body) {
  if (base::trimSpace(body).empty()) return std::optional<apiPagination>();
  auto value = base::json::parse(body);
  if (!value.ok()) return notJSONPageError();
  if (!value->is_object()) return std::optional<apiPagination>();
  // "meta" and "data" are found as every decoded member is: without regard
  // to letter case, the last of several matching keys winning.
  pageMembers members;
  if (base::json::unmarshal(body, members)) return std::optional<apiPagination>();
  for (const auto* raw : {&members.Meta, &members.Data}) {
    std::string text = base::trimSpace(raw->bytes);
    if (!base::hasPrefix(text, "{")) continue;
    auto member = base::json::parse(text);
    if (!member.ok()) continue;
    if (auto found = paginationFromObject(*member)) return found;
  }
  return std::optional<apiPagination>();
}

base::Result<apiAllPage> decodeAPIAllPage(std::string_view body) {
  apiAllPage out;
  if (base::trimSpace(body).empty()) return out;
  auto value = base::json::parse(body);
  if (!value.ok()) return notJSONPageError();
  if (value->is_object()) {
    // Matches "data" in this exact case, unlike the pagination lookup. It is copied because the
    // page it sits in is moved out next.
    if (auto it = value->find("data"); it != value->end()) out.data = *it;
  }
  out.page = std::move(value.value());
  return out;
}

namespace {

// Each item or page of the merged document starts a line at depth two.
constexpr std::string_view depthTwo = "    ";

bool isBlankPage(std::string_view body) {
  // Pages nearly always open with a bracket; spare them the trimmed copy.
  if (!body.empty() && (body.front() == '{' || body.front() == '[')) return false;
  return base::trimSpace(body).empty();
}

// The pagination of a parsed page. The parsed object no longer knows the
// order of its members, so when several match "meta" or "data" without
// regard to case (the last in the text wins) the text decides.
base::Result<std::optional<apiPagination>> paginationOfPage(const base::json::Value& page, std::string_view body) {
  if (!page.is_object()) return std::optional<apiPagination>();
  const base::json::Value* meta = nullptr;
  const base::json::Value* data = nullptr;
  int metas = 0, datas = 0;
  for (auto it = page.begin(); it != page.end(); ++it) {
    if (base::json::detail::asciiEqualFold(it.key(), "meta")) {
      meta = &it.value();
      ++metas;
    } else if (base::json::detail::asciiEqualFold(it.key(), "data")) {
      data = &it.value();
      ++datas;
    }
  }
  // This parses the body a second time, a cost paid only when a name occurs more than once.
  if (metas > 1 || datas > 1) return decodeAPIPagination(body);
  // "meta" goes first; "data" is asked only when "meta" is missing or gives no pagination.
  for (const auto* member : {meta, data}) {
    if (member == nullptr) continue;
    if (auto found = paginationFromObject(*member)) return found;
  }
  return std::optional<apiPagination>();
}

}  // namespace

void chunkedText::append(std::string_view piece) {
  // Chunks of just under 1 MiB: few writes, little reserved but unused, and
  // with the allocator's header still within 256 pages.
  constexpr std::size_t chunkSize = (std::size_t{1} << 20) - 64;
  if (piece.empty()) return;
  // A piece goes into the last chunk only if it fits what was reserved, so the bytes already there
  // stay in place. With pieces of 300002 bytes, three fill 900006; a fourth would need 1200008,
  // over the 1048512 of chunkSize, and opens a new chunk. A piece larger than chunkSize gets a
  // chunk of its own size.
  if (chunks_.empty() || chunks_.back().size() + piece.size() > std::max(chunkSize, chunks_.back().capacity())) {
    // Must come before size_ grows: the old total is the offset at which the new chunk starts.
    starts_.push_back(size_);
    chunks_.emplace_back().reserve(std::max(chunkSize, piece.size()));
  }
  chunks_.back().append(piece);
  size_ += piece.size();
}

// Each line goes to append as its own piece, so a long text can spread over chunks. A final line
// feed is followed by the indent too: "a\nb\n" with two spaces gives "a\n  b\n  ".
void chunkedText::appendIndented(std::string_view piece, std::string_view indent) {
  for (;;) {
    std::size_t lineFeed = piece.find('\n');
    if (lineFeed == std::string_view::npos) break;
    append(piece.substr(0, lineFeed + 1));
    append(indent);
    piece.remove_prefix(lineFeed + 1);
  }
  append(piece);
}

void chunkedText::append(chunkedText&& other) {
  for (auto& chunk : other.chunks_) {
    // The offsets in `other` count from its own start, so they are worked out anew from size_. The
    // chunks themselves are moved, not copied.
    starts_.push_back(size_);
    size_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }
  // A moved-from object would keep its old size_; this makes it empty and usable again.
  other = chunkedText();
}

// Needs begin <= end, as the unsigned difference would wrap otherwise, and a range that
// releaseBefore has not freed.
std::string chunkedText::slice(std::size_t begin, std::size_t end) const {
  std::string out;
  out.reserve(end - begin);
  // Finds the first chunk that starts after `begin`; the one before it holds that byte. With
  // starts 0, 900006 and 1800012, begin 1500000 gives index 2, so reading starts in chunk 1 at
  // 599994.
  std::size_t i = std::upper_bound(starts_.begin(), starts_.end(), begin) - starts_.begin();
  for (i = i == 0 ? 0 : i - 1; i < chunks_.size() && begin < end; ++i) {
    std::size_t from = begin - starts_[i];
    std::size_t count = std::min(chunks_[i].size() - from, end - begin);
    out.append(chunks_[i], from, count);
    begin += count;
  }
  return out;
}

// starts_ and size_ stay as they are, so offsets into the remaining text keep their meaning. A
// chunk ends where the next one starts, which is what the loop compares.
void chunkedText::releaseBefore(std::size_t offset) {
  // The last chunk may still grow; it stays.
  for (std::size_t i = 0; i + 1 < chunks_.size() && starts_[i + 1] <= offset; ++i) std::string().swap(chunks_[i]);
}

std::string chunkedText::str() const {
  std::string out;
  out.reserve(size_);
  for (const auto& chunk : chunks_) out += chunk;
  return out;
}

std::string chunkedText::take() && {
  std::string out;
  out.reserve(size_);
  for (auto& chunk : chunks_) {
    out += chunk;
    // Swapping with a fresh string gives the memory back; clear() may keep it.
    std::string().swap(chunk);
  }
  *this = chunkedText();
  return out;
}

// While listForm_ holds, the items of a list page are encoded straight into body_. The first page
// without a list, a blank one included, makes switchToPages rewrite what is there, and from then
// on list pages too are appended whole. An error ends the merge: the page is already counted in
// pages_ by then.
base::Result<std::optional<apiPagination>> apiAllMerger::add(std::string_view body) {
  ++pages_;
  if (isBlankPage(body)) {
    if (auto err = switchToPages()) return err;
    appendPage(base::json::Value());
    return std::optional<apiPagination>();
  }
  auto value = base::json::parse(body);
  if (!value.ok()) return notJSONPageError();
  // Read while the page is whole: the list branch below erases "data", which would change how many
  // members match that name.
  auto pagination = paginationOfPage(*value, body);
  if (!pagination.ok()) return pagination.err();

  base::json::Value* list = nullptr;
  if (value->is_object()) {
    // Only the exact name makes a list page, so {"Data":[1]} counts as a page of another shape.
    if (auto it = value->find("data"); it != value->end() && it->is_array()) list = &*it;
  } else if (value->is_array()) {
    list = &*value;
  }
  if (list == nullptr || !listForm_) {
    if (auto err = switchToPages()) return err;
    appendPage(*value);
    return pagination;
  }
  listPage page;
  if (list == &*value) {
    for (const auto& item : *list) appendItem(item);
    // The empty shell marks a page that is itself the list. An object's shell is at least "{}", so
    // switchToPages can tell the two apart.
    keepShell(page, std::string());
  } else {
    // `list` points into `value`, so the items must be moved out before the erase destroys them.
    base::json::Value items = std::move(*list);
    value->erase("data");
    keepShell(page, base::json::detail::encodeExact(*value));
    for (const auto& item : items) appendItem(item);
  }
  // Taken after the last item; the next page's items begin at this offset. An empty list leaves it
  // equal to the previous end.
  page.end = body_.size();
  listPages_.push_back(page);
  return pagination;
}

// Stores the shell as a difference from the one before. After {"meta":{"n":10}}, the shell
// {"meta":{"n":20}} shares the first 13 bytes and the last 3, so only the middle "2" is kept.
void apiAllMerger::keepShell(listPage& page, std::string shell) {
  const std::size_t common = std::min(shell.size(), lastShell_.size());
  std::size_t prefix = 0, suffix = 0;
  while (prefix < common && shell[prefix] == lastShell_[prefix]) ++prefix;
  // The suffix may use only bytes the prefix left over. Going from {"n":11} to {"n":1}, the prefix
  // is 6 of 7 bytes, leaving 1 for the suffix; unbounded it would match 2, and the size of the
  // middle would wrap below zero.
  while (suffix < common - prefix && shell[shell.size() - 1 - suffix] == lastShell_[lastShell_.size() - 1 - suffix]) {
    ++suffix;
  }
  page.shellPrefix = static_cast<std::uint32_t>(prefix);
  page.shellSuffix = static_cast<std::uint32_t>(suffix);
  page.shellMiddle = static_cast<std::uint32_t>(shell.size() - prefix - suffix);
  // The middles stand end to end without separators; only each page's shellMiddle tells where one
  // stops, so they must be read back in page order.
  shellMiddles_.append(shell, prefix, page.shellMiddle);
  lastShell_ = std::move(shell);
}

void apiAllMerger::appendItem(const base::json::Value& item) {
  // The separator is written before an item, not after it, so no comma has to be taken back at the
  // end. The cost is that the slice of a later page starts with a comma, which switchToPages
  // removes.
  body_.append(body_.empty() ? "\n    " : ",\n    ");
  body_.appendIndented(base::json::encodeIndent(item), depthTwo);
  ++items_;
}

// body_ must already be in pages form, so add calls switchToPages first. A blank page arrives as a
// null value and is written as null.
void apiAllMerger::appendPage(const base::json::Value& page) {
  body_.append(body_.empty() ? "\n    " : ",\n    ");
  body_.appendIndented(base::json::encodeIndent(page), depthTwo);
}

// Does its work once; later calls return at once with the empty error that means success. On a
// failure listForm_ stays true although body_ may be partly released, so the merger cannot be used
// further.
base::Error apiAllMerger::switchToPages() {
  if (!listForm_) return base::Error();
  // The list pages so far come back from their encoded items; the encoding
  // reads back to the same values, so they are written as they would have been.
  chunkedText pages;
  std::size_t begin = 0, middle = 0;
  std::string shell;
  for (const auto& page : listPages_) {
    // Undoes keepShell: the prefix and suffix come from the shell of the page before, which is
    // still in `shell` while the right side is built. This is why the pages are walked in the
    // order they were added.
    shell = shell.substr(0, page.shellPrefix) + shellMiddles_.substr(middle, page.shellMiddle) +
            shell.substr(shell.size() - page.shellSuffix);
    middle += page.shellMiddle;
    std::string items = body_.slice(begin, page.end);
    // The items have been copied out, so their chunks can go; the old and the new form of a long
    // collection are then not both held in full.
    body_.releaseBefore(page.end);
    begin = page.end;
    std::string_view text = items;
    // Drops the separator between pages: a later slice ",\n    3" becomes "[\n    3]". A page
    // without items gives "[]".
    if (!text.empty() && text.front() == ',') text.remove_prefix(1);
    auto list = base::json::parse("[" + std::string(text) + "]");
    if (!list.ok()) return list.err();
    base::json::Value value;
    if (shell.empty()) {
      value = std::move(list.value());
    } else {
      auto parsed = base::json::parse(shell);
      if (!parsed.ok()) return parsed.err();
      value = std::move(parsed.value());
      // Putting "data" back last does not move it in the output, since a parsed object does not
      // keep the order of its text.
      value["data"] = std::move(list.value());
    }
    pages.append(pages.empty() ? "\n    " : ",\n    ");
    pages.appendIndented(base::json::encodeIndent(value), depthTwo);
  }
  body_ = std::move(pages);
  // The page records and shells serve only the list form; swapping frees their memory.
  std::vector<listPage>().swap(listPages_);
  std::string().swap(shellMiddles_);
  std::string().swap(lastShell_);
  listForm_ = false;
  return base::Error();
}

base::Result<apiAllOutput> apiAllMerger::finish(const std::optional<apiPagination>& pagination, bool truncated,
                                                std::int64_t lastNextOffset) && {
  apiAllOutput out;
  out.pagesFetched = pages_;
  out.truncated = truncated;
  out.lastNextOffset = lastNextOffset;
  // With no pages there is no meta to encode; this fixed text is compact, unlike the indented
  // documents below.
  if (pages_ == 0) {
    out.text.append("{\"data\":[],\"meta\":{\"pagesFetched\":0}}\n");
    return out;
  }
  // items_ still holds the count from before a switch to pages, so the pages form reports 0, which
  // the record leaves out.
  apiAllMeta meta{.PagesFetched = pages_,
                  .Items = listForm_ ? items_ : 0,
                  .Truncated = truncated,
                  .LastNextOffset = lastNextOffset,
                  .Pagination = pagination};
  out.items = meta.Items;
  auto metaText = base::json::marshalIndent(meta, "  ");
  if (!metaText.ok()) return metaText.err();
  // Members in sorted order: "data" before "meta", "meta" before "pages".
  if (listForm_) {
    out.text.append("{\n  \"data\": [");
    // Must be read before the move below empties body_. It decides whether the closing bracket
    // follows directly, as in "data": [], or stands on its own line.
    const bool noItems = body_.empty();
    out.text.append(std::move(body_));
    out.text.append(noItems ? "],\n  \"meta\": " : "\n  ],\n  \"meta\": ");
    // The meta was encoded as a document of its own; two more spaces per line place it one level
    // deeper.
    out.text.appendIndented(*metaText, "  ");
    out.text.append("\n}\n");
  } else {
    out.text.append("{\n  \"meta\": ");
    out.text.appendIndented(*metaText, "  ");
    out.text.append(",\n  \"pages\": [");
    out.text.append(std::move(body_));
    // No empty case is needed here: add follows each switchToPages with an appendPage, so body_
    // holds at least one page.
    out.text.append("\n  ]\n}\n");
  }
  return out;
}

base::Result<apiAllDocument> aggregateAPIAllPages(const std::vector<std::string>& pages,
                                                  const std::optional<apiPagination>& pagination, bool truncated,
                                                  std::int64_t lastNextOffset) {
  apiAllMerger merger;
  for (const auto& body : pages) {
    auto added = merger.add(body);
    if (!added.ok()) return added.err();
  }
  auto out = std::move(merger).finish(pagination, truncated, lastNextOffset);
  if (!out.ok()) return out.err();
  return apiAllDocument{.text = std::move(out->text).take(),
                        .pagesFetched = out->pagesFetched,
                        .items = out->items,
                        .truncated = out->truncated,
                        .lastNextOffset = out->lastNextOffset};
}

namespace {

// Redact, then save or print (unless summary), as writeAPIInspectionOutput
// does, without joining the document when it need not be re-encoded.
base::Result<std::int64_t> writeAPIAllOutput(core::app& a, const apiRequestOptions& options, chunkedText text,
                                             core::saveFile& saved) {
  if (options.redact) {
    // Redaction works on the whole document, so the chunks are joined here; its result may differ
    // in length, hence the size of `output`.
    auto output = writeAPIInspectionOutput(a, options, std::move(text).take(), saved);
    if (!output.ok()) return output.err();
    return static_cast<std::int64_t>(output->size());
  }
  if (!base::trimSpace(options.save).empty()) {
    for (const auto& chunk : text.chunks()) {
      if (auto err = saved.write(chunk)) return err;
    }
    // Commits only after each chunk was written; a failed write returns before this.
    if (auto err = saved.commit()) return err;
  } else if (!options.summary) {
    for (const auto& chunk : text.chunks()) {
      if (auto err = a.out->write(chunk)) return err;
    }
  }
  // The size counts even when the summary keeps the document from being printed, as the summary
  // reports it.
  return static_cast<std::int64_t>(text.size());
}

}  // namespace

base::Error runAPIAllRequest(const base::Context& ctx, core::app& a, const core::rootOptions& opts,
                             const core::configFile& cfg, std::string_view profile,
                             const core::tokenStoreBundle& tokens, const std::string& targetURL,
                             const apiRequestOptions& options, core::saveFile& saved) {
  // The option checks come first, so a call that cannot be paged fails before a token is looked up
  // or a request is sent.
  if (options.method != "GET") {
    return core::newCLIError("--all only supports GET API endpoints",
                             {"remove `--all` for mutating requests, or page the endpoint explicitly in a script"});
  }
  if (!base::trimSpace(options.input).empty()) {
    return core::newCLIError("--all cannot use an API request body",
                             {"remove `--input` or fetch a single explicit page"});
  }
  if (options.maxPages <= 0) {
    return core::newCLIError("--max-pages must be greater than zero",
                             {"use `--max-pages 1` for a bounded single-page collection"});
  }
  auto headers = core::parseHeaders(options.headers);
  if (!headers.ok()) return headers.err();
  std::string token;
  std::string cookieName;
  if (!options.anonymous) {
    auto found = requireAPISessionToken(ctx, tokens, profile);
    if (!found.ok()) return found.err();
    token = std::move(found.value());
    auto name = apiSessionCookieName(opts, cfg, profile);
    if (!name.ok()) return name.err();
    cookieName = std::move(name.value());
  }
  auto start = initialOffset(targetURL);
  if (!start.ok()) return start.err();

  std::int64_t offset = *start;
  std::set<std::int64_t> requested;
  apiAllMerger merger;
  std::optional<apiPagination> lastPagination;
  std::int64_t lastNextOffset = 0;
  bool truncated = false;
  core::httpResponse last;
  // Pages fetched and bytes so far, on one line, while the pages come.
  core::progressScope view(a, apiProgressLabel(a, options, saved));
  for (int number = 1;; ++number) {
    // Offsets going 0, 100, 0 stop here on the third round. A page that names its own offset ends
    // the loop normally further down, so this catches longer cycles.
    if (!requested.insert(offset).second) return base::errorf("api pagination loop detected at offset %d", offset);
    // Built from the original target each time, so its other query parameters go out with each
    // page.
    auto pageURL = apiPageURL(targetURL, offset);
    if (!pageURL.ok()) return pageURL.err();
    auto req = core::newHTTPRequest(ctx, "GET", *pageURL);
    if (!req.ok()) return req.err();
    req->header["Accept"] = {"application/json"};
    for (const auto& [name, values] : *headers) {
      auto& into = req->header[name];
      // Values are added to those already under the name and do not replace them.
      into.insert(into.end(), values.begin(), values.end());
    }
    if (!options.anonymous) {
      if (auto err = core::addCookie(req->header, cookieName, token)) return err;
    }
    view.nextPage();
    view.watch(*req);
    auto resp = a.httpClient.send(*req);
    if (!resp.ok()) return resp.err();
    if (resp->bodyErr) return resp->bodyErr;
    // Checked before the merge, so the body of an error answer does not become a page.
    if (resp->statusCode >= 400) {
      return core::newHTTPStatusError(resp->statusCode, core::decodeResponseMeta(resp->body), resp->body);
    }
    last = std::move(resp.value());
    auto pagination = merger.add(last.body);
    if (!pagination.ok()) return pagination.err();
    // The merger has taken what it needs; only the status and headers of the last answer are kept,
    // for the summary.
    std::string().swap(last.body);
    lastPagination = *pagination;
    if (!lastPagination) break;
    lastNextOffset = lastPagination->NextOffset;
    std::int64_t next = lastPagination->NextOffset;
    // A nextOffset that was not sent is 0 and ends the collection.
    if (next <= 0 || next == offset) break;
    // Tested after the normal end, so a collection that finishes exactly on the last allowed page
    // is not marked truncated. With maxPages 2, a second page naming offset 200 is truncated; one
    // naming 0 is not.
    if (number == options.maxPages) {
      truncated = true;
      break;
    }
    offset = next;
  }

  view.end();
  auto doc = std::move(merger).finish(lastPagination, truncated, lastNextOffset);
  if (!doc.ok()) return doc.err();
  const int pagesFetched = doc->pagesFetched, items = doc->items;
  auto bytes = writeAPIAllOutput(a, options, std::move(doc->text), saved);
  if (!bytes.ok()) return bytes.err();
  if (options.summary) {
    printAPISummary(a, {.method = options.method,
                        .url = summarizeURL(targetURL),
                        .status = last.status,
                        .contentType = last.headerValue("Content-Type"),
                        .bytes = *bytes,
                        .requestID = responseRequestID(last.header),
                        .pages = pagesFetched,
                        .items = items,
                        .truncated = truncated});
  }
  return base::Error();
}

}  // namespace corvi::request
