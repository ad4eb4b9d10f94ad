#pragma once
// Streaming JSON pull reader and the reading rules every record reader of the
// node follows: object or list form, unknown keys skipped, repeated keys and
// the first missing field refused, nesting at most 127 levels. Errors read
// from text end with " at line {} column {}".
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ztypes/amount.hpp"
#include "ztypes/result.hpp"

namespace ztypes {

/// Deepest nesting of arrays and objects accepted, the outermost counted.
inline constexpr int kJsonMaxDepth = 127;
/// Deepest nesting a request body's extra (skipped) member may reach.
inline constexpr int kJsonBodyExtraDepth = 1000;

/// A JSON number as the tokenizer classifies it: an integer without sign up
/// to 2^64 - 1 is unsigned, a negative one down to -2^63 signed, anything
/// else ("-0", fractions, exponents, larger integers) floating point.
struct JsonNumber {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  /// Set for an integer literal without sign, fraction or exponent that fits
  /// 128 bits; then `wide` holds it (used for u128 fields).
  bool is_wide_integer = false;
  Amount wide = 0;
  /// Envelope dialect only: an integer literal without sign above 2^64 - 1,
  /// kept as its digits (the token's text) instead of a float.
  bool is_big_integer = false;
};

/// Records: the common reading rules of the node's records. Envelope: the
/// JSON-RPC endpoint's own answers, which clients already see: a fault inside
/// a token names the byte it was found at, a truncated \u escape is the end
/// of the string, numbers read as strtod does, and an integer literal above
/// 2^64 - 1 keeps its digits. Bodies: records read from request bodies,
/// whose extra members may nest kJsonBodyExtraDepth levels.
enum class JsonDialect { Records, Envelope, Bodies };

/// How a float shows in error texts: shortest digits that read back, plain
/// notation, ".0" added when there is no point (1e3 -> "1000.0").
std::string format_json_float(double value);

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}
  JsonReader(std::string_view text, JsonDialect dialect) : text_(text), dialect_(dialect) {}
  explicit JsonReader(const char* text) : text_(text) {}
  /// The reader only views its text: a temporary would dangle.
  explicit JsonReader(std::string&&) = delete;
  JsonReader(std::string&&, JsonDialect) = delete;

  std::size_t position() const { return pos_; }
  std::string_view text() const { return text_; }
  /// True when the reader stands on a comma with only white space behind it:
  /// an object cut off there ends "while parsing an object".
  bool comma_then_end() const;
  bool envelope() const { return dialect_ == JsonDialect::Envelope; }

  /// The message with " at line {} column {}" of the current position.
  Error error(std::string_view message) const;
  /// The same, for a fault found at the byte just peeked.
  Error peek_error(std::string_view message) const;
  /// The same, positioned just behind the last key read by next_key.
  Error key_error(std::string_view message) const;
  /// The message positioned at a byte offset of the text.
  Error error_at(std::size_t at, std::string_view message) const;

  void skip_ws();
  /// Skips white space and returns the next byte, or -1 at the end.
  int peek();
  /// Skips white space and requires the end of the text ("trailing characters").
  Status expect_end();

  // Nesting budget: each opened array or object takes one level.
  Status enter();
  void leave() { --depth_; }

  /// Reads a string (the next byte must be a quote).
  Result<std::string> read_string_token();
  /// Reads a number (the next byte must start one).
  Result<JsonNumber> read_number_token();
  /// Reads the literal (null, true, false) whose first byte is next.
  Status read_ident(std::string_view word);

  /// Consumes one well-formed value of any kind without keeping it.
  Status skip_value();

  /// The invalid-type error for the value at the reader ("invalid type:
  /// {found}, expected {expected}"); scalars are consumed to name them.
  Error invalid_type(std::string_view expected);

  // Arrays: after begin_array (which consumes '[' and enters a level),
  // next_element answers whether another element follows, handling commas;
  // at the closing bracket it answers false and leaves the level.
  Status begin_array();
  Result<bool> next_element(bool& first);
  /// At the end of a fixed-length array: "]" closes it (leaving the level);
  /// anything else is "trailing characters", a comma then "]" "trailing comma".
  Status end_fixed_array();

  // Objects: begin_object consumes '{' and enters a level; next_key reads the
  // next key and its colon, or answers false at the closing brace and leaves
  // the level.
  Status begin_object();
  Result<bool> next_key(std::string& key, bool& first);

  // Typed field values.
  /// Unsigned integer up to max; `expected` names it ("u64", "u32", "u8").
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  Result<std::uint64_t> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  /// An integer literal up to 2^128 - 1 (a field whose values pass 2^64).
  Result<Amount> read_u128(std::string_view expected = "u128");
  Result<std::string> read_string(std::string_view expected = "a string");
  /// A string, or null for no value.
  Result<std::optional<std::string>> read_optional_string();
  /// An enumeration written as text: the index of the variant name it
  /// equals, or "unknown variant `x`, expected one of `a`, `b`, `c`"
  /// (two names: "`a` or `b`").
  Result<std::size_t> read_variant(std::initializer_list<std::string_view> names);

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char cur() const { return text_[pos_]; }
  Error eof_value() const { return error("EOF while parsing a value"); }
  Status read_hex4(std::uint16_t& out);
  // Envelope dialect: a fault at byte `at` (the end of the text when past it).
  Error fault_at(std::size_t at, std::string_view message) const;
  Result<JsonNumber> envelope_number(std::string_view token, std::size_t start, bool integer, bool negative) const;

  std::string_view text_;
  JsonDialect dialect_ = JsonDialect::Records;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;
  int depth_ = 0;
  int skipping_ = 0;  // skip_value calls under way
};

/// "struct Name with N elements" (" element" when N is 1).
std::string struct_length_text(std::string_view name, std::size_t fields);

/// A record's fields and what a writer may leave out of it.
struct RecordShape {
  std::string_view name;                     // names the record in error texts
  std::span<const std::string_view> fields;  // in declaration order
  std::uint64_t optional = 0;                // bit i: field i may be missing from the object form
  std::uint64_t trailing = 0;                // bit i: field i may be left off the end of the array form

  bool may_be_missing(std::size_t i) const { return optional >> i & 1; }
  /// Whether an array form may stop before field i: every field from i on may be left off.
  bool array_may_end_at(std::size_t i) const {
    const std::size_t rest = fields.size() - i;
    return (trailing >> i) == (rest >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << rest) - 1);
  }
};

/// Reads one record by the common rules: an object holding the fields by
/// name (others skipped, repeated ones refused), or an array of the fields
/// in order. read_field(i) reads the value of field i at the reader's
/// position.
template <class ReadField>
Status read_record(JsonReader& r, const RecordShape& shape, ReadField&& read_field) {
  const auto fields = shape.fields;
  int c = r.peek();
  if (c == '{') {
    if (auto s = r.begin_object(); !s) return s;
    std::uint64_t seen = 0;
    std::string key;
    bool first = true;
    for (;;) {
      auto more = r.next_key(key, first);
      if (!more) return std::move(more).take_error();
      if (!*more) break;  // the closing brace also left the level
      std::size_t index = 0;
      for (auto f : fields) {
        if (f == key) break;
        ++index;
      }
      if (index == fields.size()) {
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      if (seen >> index & 1) return r.key_error("duplicate field `" + key + "`");
      seen |= std::uint64_t{1} << index;
      if (auto s = read_field(index); !s) return s;
    }
    std::size_t index = 0;
    for (auto f : fields) {
      if (!(seen >> index & 1) && !shape.may_be_missing(index)) {
        return r.error("missing field `" + std::string(f) + "`");
      }
      ++index;
    }
    return {};
  }
  if (c == '[') {
    if (auto s = r.begin_array(); !s) return s;
    bool first = true;
    for (std::size_t index = 0; index < fields.size(); ++index) {
      auto more = r.next_element(first);
      if (!more) return std::move(more).take_error();
      if (!*more) {
        if (shape.array_may_end_at(index)) return {};
        return r.error("invalid length " + std::to_string(index) + ", expected " +
                       struct_length_text(shape.name, fields.size()));
      }
      if (auto s = read_field(index); !s) return s;
    }
    return r.end_fixed_array();
  }
  return r.invalid_type("struct " + std::string(shape.name));
}

/// The record `name` of `fields`, bit i of `optional_mask` marking field i
/// optional (may be missing from the object form); the array form lists
/// every field.
template <class ReadField>
Status read_record(JsonReader& r, std::string_view name, std::span<const std::string_view> fields,
                   std::uint64_t optional_mask, ReadField&& read_field) {
  return read_record(r, RecordShape{name, fields, optional_mask, 0}, std::forward<ReadField>(read_field));
}

template <class ReadField>
Status read_record(JsonReader& r, std::string_view name, std::initializer_list<std::string_view> fields,
                   std::uint64_t optional_mask, ReadField&& read_field) {
  return read_record(r, RecordShape{name, std::span<const std::string_view>(fields.begin(), fields.size()), optional_mask, 0},
                     std::forward<ReadField>(read_field));
}

/// Reads an array, calling read_element() for each element in order.
template <class ReadElement>
Status read_list(JsonReader& r, ReadElement&& read_element, std::string_view expected = "a sequence") {
  if (r.peek() != '[') return r.invalid_type(expected);
  if (auto s = r.begin_array(); !s) return s;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::move(more).take_error();
    if (!*more) return {};
    if (auto s = read_element(); !s) return s;
  }
}

/// Reads an array of exactly n elements ("a tuple of size n"), calling
/// read_element(i) for each.
template <class ReadElement>
Status read_tuple(JsonReader& r, std::size_t n, ReadElement&& read_element) {
  std::string expected = "a tuple of size " + std::to_string(n);
  if (r.peek() != '[') return r.invalid_type(expected);
  if (auto s = r.begin_array(); !s) return s;
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    auto more = r.next_element(first);
    if (!more) return std::move(more).take_error();
    if (!*more) return r.error("invalid length " + std::to_string(i) + ", expected " + expected);
    if (auto s = read_element(i); !s) return s;
  }
  return r.end_fixed_array();
}

/// The literal null gives an absent record; otherwise read_body(record)
/// reads it.
template <class T, class ReadBody>
Result<std::optional<T>> read_nullable(JsonReader& r, ReadBody&& read_body) {
  if (r.peek() == 'n') {
    if (auto s = r.read_ident("null"); !s) return std::move(s).take_error();
    return std::optional<T>{};
  }
  T record;
  if (auto s = read_body(record); !s) return std::move(s).take_error();
  return std::optional<T>(std::move(record));
}

/// Binary subtype of a tree value that holds the digits of an integer above
/// 2^64 - 1 (envelope dialect only): neither a string nor a number, so every
/// reader that wants one or the other refuses it.
inline constexpr std::uint8_t kJsonBigIntSubtype = 0x42;

/// Reads one JSON value into a tree whose numbers are classified as the
/// tokenizer does (see JsonNumber); an object keeps the last of repeated keys
/// and sets `*repeated` when given. In the envelope dialect an integer above
/// 2^64 - 1 becomes a kJsonBigIntSubtype binary value, and input cut off
/// after "[" or after an object's comma has the endpoint's own texts.
Result<nlohmann::json> read_json_value(JsonReader& r, bool* repeated = nullptr);

/// Parses a whole JSON document (white space around it allowed).
Result<nlohmann::json> parse_json_value(std::string_view text);

/// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
/// "string \"x\"", "sequence", "map": how a found value is named in errors.
std::string describe_json_value(const nlohmann::json& value);

/// The invalid-type text for a parsed value, without position.
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

/// Writes s as a JSON string (quotes, escapes for quote, backslash and
/// control characters; everything else as it is).
void append_json_string(std::string& out, std::string_view s);

/// Writes v in decimal digits, for records written straight to JSON text.
void append_json_uint(std::string& out, std::uint64_t v);

}  // namespace ztypes
