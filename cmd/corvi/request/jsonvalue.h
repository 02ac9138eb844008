// Members of loosely typed answers, read without a record.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace corvi::request {

// Members of loosely typed answers: the value when it has the JSON type
// asked for, else "", false or 0 (integers widened). The member forms
// read `key` of an object and treat anything else as absent.
std::string stringOf(const base::json::Value& value);
bool boolOf(const base::json::Value& value);
double numberOf(const base::json::Value& value);
std::string stringMember(const base::json::Value& object, std::string_view key);
bool boolMember(const base::json::Value& object, std::string_view key);
double numberMember(const base::json::Value& object, std::string_view key);

}  // namespace corvi::request
