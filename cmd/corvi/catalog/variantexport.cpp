/*
 * Requests product variants with their contents and prices from one export endpoint and prints
 * them as a table, CSV or JSON. The options become a single query path, which is the same for the
 * three formats. JSON is left to the general request runner, while table and CSV decode the answer
 * into items and lay them out here. CSV rows pass through a buffering writer that has to be
 * flushed at the end.
 */
#include "cmd/corvi/catalog/variantexport.h"

#include "base/csv.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/corvi/catalog/report.h"
#include "cmd/corvi/core/apierrors.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/envelope.h"
#include "cmd/corvi/core/errors.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/runner.h"
#include "cmd/corvi/request/exchange.h"
#include "cmd/corvi/request/session.h"

namespace corvi::catalog {

namespace {

// A threshold, not a maximum: the size is tested after a row has been added, so a chunk exceeds
// 65536 bytes by up to one record. The writer reserves twice this amount to make room for that.
constexpr std::size_t exportCSVFlushBytes = 64 * 1024;

// Blank values are left out, so the server sees a missing parameter and not an empty filter.
void setExportQuery(base::url::Values& query, std::string key, std::string_view value) {
  std::string trimmed = base::trimSpace(value);
  if (!trimmed.empty()) query[std::move(key)] = {std::move(trimmed)};
}

// Rows go out in large chunks; the output stream makes them safe for a terminal.
class exportCSVWriter {
 public:
  explicit exportCSVWriter(core::app& a) : out_(*a.out) { buffer_.reserve(2 * exportCSVFlushBytes); }
  // With 65530 bytes waiting, a record of 20 bytes including its line break brings the buffer to
  // 65550 and triggers a write. An error returned here may therefore concern earlier rows as well.
  base::Error row(const std::vector<std::string>& fields) {
    buffer_ += base::csv::writeRecord(fields);
    buffer_ += '\n';
    return buffer_.size() >= exportCSVFlushBytes ? flush() : base::Error();
  }
  base::Error flush() {
    if (buffer_.empty()) return base::Error();
    base::Error err = out_.write(buffer_);
    // Cleared even if the write failed, so the same rows are not sent a second time by a later
    // flush.
    buffer_.clear();
    return err;
  }

 private:
  // Only a reference is held, so the application's output stream must outlive the writer.
  base::Writer& out_;
  std::string buffer_;
};

}  // namespace

std::string pimVariantsExportPath(const pimVariantsExportOptions& o) {
  base::url::Values query;
  setExportQuery(query, "q", o.q);
  setExportQuery(query, "kind", o.kind);
  setExportQuery(query, "locale", o.locale);
  setExportQuery(query, "contentPurposes", o.contentPurposes);
  setExportQuery(query, "contentStatus", o.contentStatus);
  if (o.includePrices) query["includePrices"] = {"true"};
  setExportQuery(query, "priceLists", o.priceLists);
  // Zero and negative numbers are dropped. With all flags at their defaults, the path ends in
  // "?count=50", because the offset of 0 is not sent.
  if (o.count > 0) query["count"] = {std::to_string(o.count)};
  if (o.offset > 0) query["offset"] = {std::to_string(o.offset)};
  std::string path = "/api/v1/pim/product-variants/export";
  if (!query.empty()) path += "?" + base::url::encodeValues(query);
  return path;
}

std::string emptyDash(std::string_view text) { return text.empty() ? std::string("-") : std::string(text); }

std::string pimVariantExportContentSummary(const std::vector<pimVariantExportContent>& contents) {
  if (contents.empty()) return "-";
  std::vector<std::string> parts;
  parts.reserve(contents.size());
  for (const auto& content : contents) {
    // The trim removes the blank that an empty first or last field would leave at the edge.
    parts.push_back(base::trim(content.PurposeKey + " " + content.LocaleCode + " " + content.Status, " "));
  }
  return base::join(parts, "; ");
}

// A price without list metadata is labelled with its list id and has no currency: id "p1" and
// amount "9.90" give "p1 9.90". With metadata, the id is used only when the name is empty.
std::string pimVariantExportPriceSummary(const std::vector<pimVariantExportPriceRow>& prices) {
  if (prices.empty()) return "-";
  std::vector<std::string> parts;
  parts.reserve(prices.size());
  for (const auto& price : prices) {
    std::string label = price.PriceListID;
    std::string currency;
    if (price.PriceList) {
      label = core::firstNonEmpty(price.PriceList->Name, price.PriceListID);
      currency = price.PriceList->Currency;
    }
    parts.push_back(base::trimSpace(label + " " + price.Amount + " " + currency));
  }
  return base::join(parts, "; ");
}

void printPIMVariantsExportTable(core::app& a, const std::vector<pimVariantExportItem>& items) {
  // An empty result prints one line and no header, unlike the CSV form, which still writes its
  // column names.
  if (items.empty()) {
    writePIMReport(a, "no variants\n");
    return;
  }
  std::string out = "sku | name | contents | prices\n";
  for (const auto& item : items) {
    out += emptyDash(base::trimSpace(item.Variant.SKU)) + " | " + emptyDash(base::trimSpace(item.Variant.Name)) +
           " | " + pimVariantExportContentSummary(item.Contents) + " | " + pimVariantExportPriceSummary(item.Prices) +
           "\n";
  }
  writePIMReport(a, out);
}

// Writes one row for each pairing of a content with a price: 2 contents and 3 prices give 6 rows.
// A variant that has neither still gets 1 row with those columns empty, so it does not vanish from
// the export.
base::Error printPIMVariantsExportCSV(core::app& a, const std::vector<pimVariantExportItem>& items) {
  static const pimVariantExportContent noContent;
  static const pimVariantExportPriceRow noPrice;
  exportCSVWriter csv(a);
  if (auto err = csv.row({"variantId", "sku", "name", "purposeKey", "localeCode", "contentStatus", "priceListId",
                          "priceListName", "currency", "amount", "minQuantity", "unitId"})) {
    return err;
  }
  std::vector<std::string> fields(12);
  for (const auto& item : items) {
    std::size_t contentRows = std::max<std::size_t>(item.Contents.size(), 1);
    std::size_t priceRows = std::max<std::size_t>(item.Prices.size(), 1);
    for (std::size_t c = 0; c < contentRows; ++c) {
      // An empty list still runs the loop once, and indexing it would be out of range, so the
      // blank placeholder is used instead. The prices below follow the same pattern.
      const auto& content = item.Contents.empty() ? noContent : item.Contents[c];
      for (std::size_t p = 0; p < priceRows; ++p) {
        const auto& price = item.Prices.empty() ? noPrice : item.Prices[p];
        const bool hasList = price.PriceList.has_value();
        // The order must match the header row, since nothing else ties a value to its column.
        fields = {item.Variant.ID,  item.Variant.SKU,  item.Variant.Name,
                  content.PurposeKey, content.LocaleCode, content.Status,
                  price.PriceListID, hasList ? price.PriceList->Name : std::string(),
                  hasList ? price.PriceList->Currency : std::string(), price.Amount, price.MinQuantity, price.UnitID};
        if (auto err = csv.row(fields)) return err;
      }
    }
  }
  // Rows below the threshold are still in the buffer; without this call a small export would print
  // nothing.
  return csv.flush();
}

base::Error runPIMVariantsExport(const pimVariantsExportOptions& o) {
  std::string format = base::toLower(base::trimSpace(o.format));
  if (format != "table" && format != "json" && format != "csv") {
    return core::newCLIError("unsupported export format", {"use --format table, --format json, or --format csv"});
  }
  std::string path = pimVariantsExportPath(o);
  // This branch returns before a session is prepared here, and the answer is not decoded into the
  // item types.
  if (format == "json") {
    return request::runAPIRequest(o, {.method = "GET", .path = std::move(path)});
  }
  auto sess = request::prepareResourceSession(o);
  if (!sess.ok()) return sess.err();
  core::envelope<pimVariantExportData> answer;
  if (auto err = request::sitesJSON(o.ctx, *o.a, "GET", path, std::nullopt, *sess, answer)) {
    // Adds the subject, so that the message says which operation failed.
    return core::apiRequestError(err, {.subject = "PIM variants export"});
  }
  if (format == "csv") return printPIMVariantsExportCSV(*o.a, answer.Data.Items);
  printPIMVariantsExportTable(*o.a, answer.Data.Items);
  return base::Error();
}

std::unique_ptr<base::cli::Command> newPIMVariantsExportCommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<pimVariantsExportOptions>(
      env, "export", "Export PIM variants with server-side contents and prices");
  cmd->args = base::cli::noArgs;
  auto& f = cmd->flags();
  f.stringVar(&o->q, "q", "", "variant search query");
  f.stringVar(&o->kind, "kind", "", "variant kind filter, for example service");
  f.stringVar(&o->locale, "locale", "", "exact content locale code");
  f.stringVar(&o->contentPurposes, "content-purposes", "", "comma-separated content purpose keys");
  f.stringVar(&o->contentStatus, "content-status", "", "content status: draft, released, or archived");
  f.boolVar(&o->includePrices, "include-prices", false, "include variant prices and price list metadata");
  f.stringVar(&o->priceLists, "price-lists", "", "all or comma-separated price list UUIDs");
  f.stringVar(&o->format, "format", "table", "output format: table, json, or csv");
  // The default is sent as a real parameter; a value of 0 or less leaves it out of the query.
  f.intVar(&o->count, "count", 50, "maximum variants to return");
  f.intVar(&o->offset, "offset", 0, "pagination offset");
  core::setRun(*cmd, o, runPIMVariantsExport);
  return std::move(cmd);
}

}  // namespace corvi::catalog
