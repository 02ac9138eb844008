/*
 * Reads one CSV record by moving a single index over the text, and writes one back with quotes
 * only where a field needs them. Both sides use the same rule for a quote inside a quoted field:
 * it is doubled.
 */
#include "base/csv.h"

#include "base/text.h"

namespace corvi::base::csv {
namespace {

// The value is one line as the flag parser sees it, so positions are
// reported on line 1.
Error parseError(size_t column, std::string_view what) {
  return newError("parse error on line 1, column " + std::to_string(column) + ": " +
                  std::string(what));
}

// A '\r' with no '\n' after it is not an end, so it stays part of the field.
bool atRecordEnd(std::string_view text, size_t i) {
  return i == text.size() || text[i] == '\n' || text.substr(i, 2) == "\r\n";
}

bool needsQuotes(const std::string& field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of("\n\r\",") != std::string::npos) return true;
  // Any leading Unicode white space, as encoding/csv decides: a reader
  // that trims fields would otherwise lose it.
  return isSpace(decodeRune(field).rune);
}

}  // namespace

Result<std::vector<std::string>> readRecord(std::string_view text) {
  size_t i = text.find_first_not_of("\r\n");
  if (i == std::string_view::npos) return newError("EOF");
  std::vector<std::string> fields;
  for (;;) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      // Each pass copies up to the next quote. In "a""b" the first pass takes a and one quote, the
      // second takes b and stops at the closing quote.
      for (++i;;) {
        size_t quote = text.find('"', i);
        if (quote == std::string_view::npos) {
          return parseError(text.size() + 1, "extraneous or missing \" in quoted-field");
        }
        field.append(text.substr(i, quote - i));
        i = quote + 1;
        if (i < text.size() && text[i] == '"') {
          field += '"';
          ++i;
          continue;
        }
        if (i < text.size() && text[i] == ',') break;
        if (atRecordEnd(text, i)) break;
        return parseError(i + 1, "extraneous or missing \" in quoted-field");
      }
    } else {
      size_t end = i;
      while (end < text.size() && text[end] != ',' && !atRecordEnd(text, end)) ++end;
      field = std::string(text.substr(i, end - i));
      if (size_t quote = field.find('"'); quote != std::string::npos) {
        // Columns count from 1: in x,a"b the field starts at index 2 and the quote is 1 further,
        // which gives column 4.
        return parseError(i + quote + 1, "bare \" in non-quoted field");
      }
      i = end;
    }
    fields.push_back(std::move(field));
    if (i < text.size() && text[i] == ',') {
      // A comma promises another field, so "a," goes round once more at the end of the text and
      // adds an empty one.
      ++i;
      continue;
    }
    return fields;
  }
}

std::string writeRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    if (!needsQuotes(fields[i])) {
      out += fields[i];
      continue;
    }
    out += '"';
    for (char c : fields[i]) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
  }
  return out;
}

}  // namespace corvi::base::csv
