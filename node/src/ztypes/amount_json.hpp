#pragma once
// Amounts in JSON: written as strings of decimal digits, read back from a
// string or a JSON integer.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ztypes/amount.hpp"
#include "ztypes/json_reader.hpp"
#include "ztypes/result.hpp"

namespace ztypes {

/// What the amount readers name in their type errors.
inline constexpr std::string_view kAmountExpected = "a u128 as JSON number or string";

/// A JSON string value holding the amount text.
nlohmann::json amount_to_json(Amount value);

/// Appends the amount text between double quotes.
void write_amount_json_text(Amount value, std::string& out);

/// Reads one amount at the reader's position: a string by the amount text
/// rule, an integer 0..2^64-1, "negative amount" for a negative integer, the
/// invalid-type error otherwise. Errors carry the position.
Result<Amount> read_amount_json_text(JsonReader& r);

/// The same rule over a parsed value (errors without position).
Result<Amount> amount_from_json_value(const nlohmann::json& value);

}  // namespace ztypes
