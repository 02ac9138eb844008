// Test helpers of the PIM report printers: a decoded answer and a table of
// printer cases.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace corvi::catalog::testing {

inline base::json::Value parsedPIMAnswer(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : base::json::Value();
}

struct pimPrinterCase {
  std::string name;
  void (*print)(std::string& out, const base::json::Value& data);
  std::string data;  // the answer's data member
  std::string want;  // the printed lines
};

inline void expectPIMPrinterCases(const std::vector<pimPrinterCase>& cases) {
  for (const auto& c : cases) {
    std::string out;
    c.print(out, parsedPIMAnswer(c.data));
    EXPECT_EQ(out, c.want) << c.name;
  }
}

}  // namespace corvi::catalog::testing
