// `pim variants export`: one page of the tenant's product variants with
// their contents and, on request, prices, as a table, the server's JSON
// answer or a twelve-column CSV document.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "base/jsontime.h"
#include "cmd/corvi/core/command.h"

namespace corvi::core {
struct app;
}

namespace corvi::catalog {

// Members missing from the answer stay empty strings, so `{"variant":{}}` decodes without an
// error, while a number in `sku` fails the decode of the whole answer.
struct pimVariantExportVariant {
  std::string ID;
  std::string SKU;
  std::string Name;
  std::string BusinessType;
};
CORVI_JSON_RECORD(pimVariantExportVariant, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(SKU, "sku"),
                  CORVI_JSON_FIELD(Name, "name"), CORVI_JSON_FIELD(BusinessType, "businessType"))

struct pimVariantExportContent {
  std::string ID;
  std::string PurposeKey;
  std::string LocaleCode;
  std::string Status;
  base::json::RawJSON Data;  // kept undecoded
};
CORVI_JSON_RECORD(pimVariantExportContent, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(PurposeKey, "purposeKey"),
                  CORVI_JSON_FIELD(LocaleCode, "localeCode"), CORVI_JSON_FIELD(Status, "status"),
                  CORVI_JSON_FIELD(Data, "data"))

struct pimVariantExportPriceList {
  std::string ID;
  std::string Name;
  std::string Currency;
};
CORVI_JSON_RECORD(pimVariantExportPriceList, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(Name, "name"),
                  CORVI_JSON_FIELD(Currency, "currency"))

struct pimVariantExportPriceRow {
  // Amounts and quantities stay text from the answer to the output, so "12.50" keeps its last zero
  // and nothing is rounded. A JSON number in `amount`, such as 12.5, fails the decode.
  std::string ID;
  std::string PriceListID;
  std::string Amount;  // the server sends amounts as JSON strings
  std::string MinQuantity;
  std::string UnitID;
  // Empty when the answer sends null or leaves it out; the price is then shown under its
  // PriceListID.
  std::optional<pimVariantExportPriceList> PriceList;
  // Null leaves the time empty, but text that is no timestamp, such as "yesterday", is an error.
  std::optional<base::OffsetTime> ValidFrom;
  std::optional<base::OffsetTime> ValidUntil;
  std::string PriceBaseQuantity;
};
CORVI_JSON_RECORD(pimVariantExportPriceRow, CORVI_JSON_FIELD(ID, "id"), CORVI_JSON_FIELD(PriceListID, "priceListId"),
                  CORVI_JSON_FIELD(Amount, "amount"), CORVI_JSON_FIELD(MinQuantity, "minQuantity"),
                  CORVI_JSON_FIELD(UnitID, "unitId"), CORVI_JSON_FIELD(PriceList, "priceList"),
                  CORVI_JSON_FIELD(ValidFrom, "validFrom"), CORVI_JSON_FIELD(ValidUntil, "validUntil"),
                  CORVI_JSON_FIELD(PriceBaseQuantity, "priceBaseQuantity"))

struct pimVariantExportItem {
  pimVariantExportVariant Variant;
  // Contents and prices do not refer to one another, so the CSV pairs them: 2 contents and 3
  // prices give 6 rows.
  std::vector<pimVariantExportContent> Contents;
  std::vector<pimVariantExportPriceRow> Prices;
};
CORVI_JSON_RECORD(pimVariantExportItem, CORVI_JSON_FIELD(Variant, "variant"), CORVI_JSON_FIELD(Contents, "contents"),
                  CORVI_JSON_FIELD(Prices, "prices"))

struct pimVariantExportData {
  std::vector<pimVariantExportItem> Items;
};
CORVI_JSON_RECORD(pimVariantExportData, CORVI_JSON_FIELD(Items, "items"))

struct pimVariantsExportOptions : core::commandEnv {
  std::string q;
  std::string kind;
  std::string locale;
  // Goes out as one parameter trimmed only at its ends: " seo, card " becomes `seo%2C+card`.
  std::string contentPurposes;
  std::string contentStatus;
  bool includePrices = false;
  std::string priceLists;
  std::string format = "table";
  // The default is sent too, as `count=50`; zero or less drops the parameter.
  int count = 50;
  int offset = 0;
};

// The export path with its query: trimmed filters only when not blank,
// count and offset only when above zero.
std::string pimVariantsExportPath(const pimVariantsExportOptions& o);

base::Error runPIMVariantsExport(const pimVariantsExportOptions& o);
std::unique_ptr<base::cli::Command> newPIMVariantsExportCommand(const core::commandEnv& env);

// Only an empty text becomes "-"; a single space comes back unchanged, so blank text has to be
// trimmed first.
std::string emptyDash(std::string_view text);
std::string pimVariantExportContentSummary(const std::vector<pimVariantExportContent>& contents);
// A blank price list name gives way to the trimmed PriceListID. A row with nothing to show still
// takes its place, so the text can end in "; ".
std::string pimVariantExportPriceSummary(const std::vector<pimVariantExportPriceRow>& prices);
void printPIMVariantsExportTable(core::app& a, const std::vector<pimVariantExportItem>& items);
base::Error printPIMVariantsExportCSV(core::app& a, const std::vector<pimVariantExportItem>& items);

}  // namespace corvi::catalog
