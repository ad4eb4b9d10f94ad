#pragma once
// Reading JSON request bodies into values the method handlers inspect.
//
// Integers above 2^64-1 cannot live in a JSON number of the value model, yet
// amounts take them exactly: such an integer arrives as a binary value of
// subtype kBigIntSubtype holding its decimal digits. It is neither a string
// nor a number, so every reader that wants one or the other refuses it, and
// only the amount reader accepts it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zapi {

using json = nlohmann::json;

inline constexpr std::uint8_t kBigIntSubtype = 0x42;
/// Arrays and objects nest at most this deep in one text, the outermost counted.
inline constexpr int kMaxJsonDepth = 127;

/// A syntax fault is a body that is not JSON at all (HTTP 400); a shape fault
/// is JSON of the wrong form for the record being read (HTTP 422).
enum class JsonFault { Syntax, Shape };

struct JsonReadError {
  JsonFault kind;
  std::string text;  // the reader's description, ending " at line L column C"
};

/// True when `v` is an integer read from text that was above 2^64-1.
bool is_big_integer(const json& v);
/// The decimal digits of such an integer.
std::string big_integer_digits(const json& v);

/// Cursor over a JSON text: the low-level reader used by the record readers.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  std::size_t pos() const { return pos_; }
  std::string_view text() const { return text_; }
  void advance() { ++pos_; }

  /// Reads one complete value; `depth` counts the containers already open.
  bool read_value(json& out, int depth);
  /// Reads a string literal (the cursor stands on its quote).
  bool read_string(std::string& out);

  /// Records a fault at the current position; always returns false.
  bool fail(JsonFault kind, std::string message);
  /// Records a fault at a given position; always returns false.
  bool fail_at(std::size_t at, JsonFault kind, std::string message);
  const std::optional<JsonReadError>& error() const { return error_; }

  /// True once an object read since the last clear held a key twice (the
  /// value keeps the last one).
  bool repeated_key() const { return repeated_key_; }
  void clear_repeated_key() { repeated_key_ = false; }

 private:
  bool read_number(json& out);
  bool read_literal(std::string_view word, json value, json& out);
  bool eof_error(std::string_view what);
  std::string position_text(std::size_t at) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<JsonReadError> error_;
  bool repeated_key_ = false;
};

/// Reads a whole text holding exactly one JSON value (white space around it allowed).
std::optional<json> parse_json_text(std::string_view text, JsonReadError* error);

/// Short description of a value's kind in the reader's words, for the
/// "invalid type" texts: "null", "boolean `true`", "integer `5`",
/// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_kind(const json& v);

}  // namespace zapi
