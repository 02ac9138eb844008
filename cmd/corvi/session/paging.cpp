/*
 * Follows a paged GET endpoint from offset to offset and joins the responses into one JSON
 * document. runAPIAllRequest drives the rest: it reads the starting offset from the URL, builds
 * the address for each request, keeps the raw bodies in order and reads the next offset from the
 * newest one. Merging and output wait until the loop has ended, so a failed request or a page that
 * is not JSON returns an error before any merged document is written.
 */
#include "cmd/corvi/session/paging.h"

#include <cstdint>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/http.h"

namespace corvi::session {

namespace {

// Shared by both page decoders, so a body that is not JSON gives the same message and hint
// whichever of them meets it.
base::Error notJSONPageError() {
  return core::newCLIError("--all requires JSON page responses",
                           {"fetch a single page without `--all` if the endpoint is not a JSON list"});
}

// The optional keeps a missing or null member apart from pagination that is present with a next
// offset of zero.
struct paginationHolder {
  std::optional<apiPagination> Pagination;
};
CORVI_JSON_RECORD(paginationHolder, CORVI_JSON_FIELD(Pagination, "pagination"))

// The two members of a page that may carry its pagination.
struct pageMembers {
  // Both members stay raw so that they can be decoded separately: a misshapen meta does not keep
  // data from being tried.
  base::json::RawJSON Meta;
  base::json::RawJSON Data;
};
CORVI_JSON_RECORD(pageMembers, CORVI_JSON_FIELD(Meta, "meta"), CORVI_JSON_FIELD(Data, "data"))

// The merged document in its two forms; keys in sorted order.
struct listDocument {
  base::json::Value Data;
  apiAllMeta Meta;
};
CORVI_JSON_RECORD(listDocument, CORVI_JSON_FIELD(Data, "data"), CORVI_JSON_FIELD(Meta, "meta"))

struct pagesDocument {
  apiAllMeta Meta;
  std::vector<base::json::Value> Pages;
};
CORVI_JSON_RECORD(pagesDocument, CORVI_JSON_FIELD(Meta, "meta"), CORVI_JSON_FIELD(Pages, "pages"))

std::string firstValue(const base::url::Values& query, const std::string& key) {
  // A missing key and a key without values both read as empty. Of repeated values the first wins:
  // `offset=200&offset=5` gives 200.
  auto it = query.find(key);
  return it == query.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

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
  // A lone sign such as "+" leaves no digits; the loop below would not run, so it has to be
  // rejected here.
  bool ok = !digits.empty();
  for (char c : digits) {
    // The bound is tested before multiplying, since signed overflow is undefined. With value at
    // 922337203685477580, a digit 7 gives the limit (INT64_MAX - 7) / 10, the same number, and
    // passes; a digit 8 lowers the limit by one and fails.
    if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10) {
      ok = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  // The sign is judged after the digits are read, which lets "-0" through as 0 while "-1" fails.
  if (!ok || (negative && value != 0)) return base::errorf("invalid pagination offset %q", text);
  return value;
}

base::Result<std::string> apiPageURL(std::string_view targetURL, std::int64_t offset) {
  auto u = base::url::parse(targetURL);
  if (!u.ok()) return u.err();
  base::url::Values query = u->query();
  // Assigning the whole list drops repeated offsets from the caller's URL; initialOffset would
  // otherwise read the first of them.
  query["offset"] = {std::to_string(offset)};
  // A page size given by the caller under either name is kept. An empty `count=` counts as not
  // given and is overwritten with 100.
  if (firstValue(query, "count").empty() && firstValue(query, "limit").empty()) query["count"] = {"100"};
  u->rawQuery = base::url::encodeValues(query);
  return u->string();
}

std::optional<apiPagination> paginationFromObject(const base::json::Value& member) {
  if (!member.is_object()) return std::nullopt;
  paginationHolder holder;
  // A decoding failure means no pagination here, not an error, so the caller can go on to the
  // other member.
  if (base::json::unmarshalValue(member, holder)) return std::nullopt;
  return holder.Pagination;
}

base::Result<std::optional<apiPagination>> decodeAPIPagination(std::string_view body) {
  if (base::trimSpace(body).empty()) return std::optional<apiPagination>();
  // Parsing comes first to tell two cases apart: text that is not JSON is an error, while valid
  // JSON that is not an object, such as a bare list, is a page without pagination.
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
    // Meta is tried before data and the first usable pagination wins. A nextOffset of 1.5 in meta
    // does not decode, so a 9 in data is used.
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
    // data must be taken before the whole value is moved into page below.
    if (auto it = value->find("data"); it != value->end()) out.data = *it;
  }
  out.page = std::move(value.value());
  return out;
}

base::Result<apiAllDocument> aggregateAPIAllPages(const std::vector<std::string>& pages,
                                                  const std::optional<apiPagination>& pagination, bool truncated,
                                                  std::int64_t lastNextOffset) {
  apiAllDocument doc;
  if (pages.empty()) {
    doc.text = "{\"data\":[],\"meta\":{\"pagesFetched\":0}}\n";
    return doc;
  }
  base::json::Value items = base::json::Value::array();
  std::vector<base::json::Value> pageValues;
  // A single page without a list, a blank body included, switches the whole result to the pages
  // form.
  bool listForm = true;
  for (const auto& body : pages) {
    auto page = decodeAPIAllPage(body);
    if (!page.ok()) return page.err();
    const base::json::Value* list = nullptr;
    // A list under "data" is preferred; a page that is itself a list comes second.
    if (page->data && page->data->is_array()) {
      list = &*page->data;
    } else if (page->page && page->page->is_array()) {
      list = &*page->page;
    } else {
      listForm = false;
    }
    if (list != nullptr) {
      for (const auto& element : *list) items.push_back(element);
    }
    // The move must come after the elements are copied, because list may point into this page. A
    // blank body still takes a place, so Pages has one entry per body.
    pageValues.push_back(page->page ? std::move(*page->page) : base::json::Value());
  }

  apiAllMeta meta{.PagesFetched = static_cast<int>(pages.size()),
                  .Truncated = truncated,
                  .LastNextOffset = lastNextOffset,
                  .Pagination = pagination};
  base::Result<std::string> text = std::string();
  if (listForm) {
    // Items is set in the list form only. In the pages form the elements gathered so far are
    // dropped and the count keeps its default.
    meta.Items = static_cast<int>(items.size());
    text = base::json::marshalIndent(listDocument{std::move(items), meta}, "  ");
  } else {
    text = base::json::marshalIndent(pagesDocument{meta, std::move(pageValues)}, "  ");
  }
  if (!text.ok()) return text.err();
  doc.text = std::move(text.value()) + "\n";
  doc.pagesFetched = meta.PagesFetched;
  doc.items = meta.Items;
  doc.truncated = truncated;
  doc.lastNextOffset = lastNextOffset;
  return doc;
}

base::Error runAPIAllRequest(const base::Context& ctx, core::app& a, const core::rootOptions& opts,
                             const core::configFile& cfg, std::string_view profile,
                             const core::tokenStoreBundle& tokens, const std::string& targetURL,
                             const apiRequestOptions& options) {
  // The option checks, header parsing, session lookup and offset parsing all come before the loop,
  // so bad input fails without a page being requested.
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
  // Token and cookie name are looked up once and reused for every page; an anonymous run needs
  // neither.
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
  std::vector<std::string> pages;
  std::optional<apiPagination> lastPagination;
  std::int64_t lastNextOffset = 0;
  bool truncated = false;
  core::httpResponse last;
  for (int number = 1;; ++number) {
    // Catches servers that lead back to an earlier page: starting at 100, next offsets of 200 and
    // then 100 stop at the third round, before its request is sent.
    if (!requested.insert(offset).second) return base::errorf("api pagination loop detected at offset %d", offset);
    auto pageURL = apiPageURL(targetURL, offset);
    if (!pageURL.ok()) return pageURL.err();
    auto req = core::newHTTPRequest(ctx, "GET", *pageURL);
    if (!req.ok()) return req.err();
    req->header["Accept"] = {"application/json"};
    // Values are appended, so a header given under a name already present adds to it and does not
    // replace it.
    for (const auto& [name, values] : *headers) {
      auto& into = req->header[name];
      into.insert(into.end(), values.begin(), values.end());
    }
    if (!options.anonymous) {
      if (auto err = core::addCookie(req->header, cookieName, token)) return err;
    }
    auto resp = a.httpClient.send(*req);
    if (!resp.ok()) return resp.err();
    if (resp->bodyErr) return resp->bodyErr;
    if (resp->statusCode >= 400) {
      return core::newHTTPStatusError(resp->statusCode, core::decodeResponseMeta(resp->body), resp->body);
    }
    last = std::move(resp.value());
    // Only the body is moved out; last keeps the status and headers that the summary reads after
    // the loop.
    pages.push_back(std::move(last.body));

    auto pagination = decodeAPIPagination(pages.back());
    if (!pagination.ok()) return pagination.err();
    lastPagination = *pagination;
    if (!lastPagination) break;
    lastNextOffset = lastPagination->NextOffset;
    std::int64_t next = lastPagination->NextOffset;
    // A next offset that is zero, negative or equal to the current one marks the last page, so it
    // ends the loop normally and is not reported as a pagination loop.
    if (next <= 0 || next == offset) break;
    // Tested after the end-of-list check, so truncated is set only when the server named a further
    // page. With maxPages 1 and a first page at 0 pointing to 100, one request is made and the
    // result is marked truncated.
    if (number == options.maxPages) {
      truncated = true;
      break;
    }
    offset = next;
  }

  auto doc = aggregateAPIAllPages(pages, lastPagination, truncated, lastNextOffset);
  if (!doc.ok()) return doc.err();
  // Moves out the text alone; the counters in doc are still needed for the summary, whose byte
  // count is the size of the returned output.
  auto output = writeAPIInspectionOutput(a, options, std::move(doc->text));
  if (!output.ok()) return output.err();
  if (options.summary) {
    printAPISummary(a, {.method = options.method,
                        .url = summarizeURL(targetURL),
                        .status = last.status,
                        .contentType = last.headerValue("Content-Type"),
                        .bytes = static_cast<std::int64_t>(output->size()),
                        .requestID = responseRequestID(last.header),
                        .pages = doc->pagesFetched,
                        .items = doc->items,
                        .truncated = doc->truncated});
  }
  return base::Error();
}

}  // namespace corvi::session
