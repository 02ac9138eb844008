// One CSV record in and out, as Go's encoding/csv reads and writes it; the
// string-slice flags take their values in this form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvi::base::csv {

// The first record of `text` (blank lines before it are skipped). Errors
// carry encoding/csv's texts, "parse error on line 1, column N: ...", and
// "EOF" when there is no record at all.
Result<std::vector<std::string>> readRecord(std::string_view text);

// The fields as one record without a line end; a field is quoted only when
// it must be.
std::string writeRecord(const std::vector<std::string>& fields);

}  // namespace corvi::base::csv
