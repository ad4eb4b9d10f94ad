/*
 * Writes amounts as quoted decimal text and reads them from a string or an integer. There are two
 * readers, one over the token reader and one over a parsed value, and a change to the rule has to
 * be made in both. Only the string form can carry values above 2^64 - 1.
 */
#include "ztypes/amount_json.hpp"

#include "ztypes/amount_codec.hpp"

namespace ztypes {

nlohmann::json amount_to_json(Amount value) { return nlohmann::json(amount_to_text(value)); }

// Digits need no JSON escaping, so plain quotes are enough and no json value is built.
void write_amount_json_text(Amount value, std::string& out) {
  char digits[kAmountMaxDigits];
  std::size_t n = amount_write_digits(value, digits);
  out += '"';
  out.append(digits, n);
  out += '"';
}

Result<Amount> read_amount_json_text(JsonReader& r) {
  int c = r.peek();
  if (c == '"') {
    auto text = r.read_string_token();
    if (!text) return std::move(text).take_error();
    auto value = parse_amount_text(*text);
    // parse_amount_text knows no position, so its text is raised again through the reader; token
    // errors above pass on unchanged.
    if (!value) return r.error(value.error());
    return value;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = r.read_number_token();
    if (!n) return std::move(n).take_error();
    if (n->kind == JsonNumber::Kind::Unsigned) return Amount{n->u};
    if (n->kind == JsonNumber::Kind::Signed) return r.error("negative amount");
    return r.error("invalid type: floating point `" + format_json_float(n->f) + "`, expected " +
                   std::string(kAmountExpected));
  }
  return r.invalid_type(kAmountExpected);
}

Result<Amount> amount_from_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return parse_amount_text(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_unsigned: return Amount{value.get<std::uint64_t>()};
    case nlohmann::json::value_t::number_integer: {
      auto v = value.get<std::int64_t>();
      // nlohmann also uses this type for non-negative values built from signed integers, so the
      // sign has to be tested.
      if (v < 0) return err("negative amount");
      return Amount{static_cast<std::uint64_t>(v)};
    }
    default: return err(invalid_type_text(value, kAmountExpected));
  }
}

}  // namespace ztypes
