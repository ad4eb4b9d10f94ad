/*
 * Reads JSON text into json values by recursive descent and reports the first fault with its line
 * and column. parse_json_text drives a JsonCursor over the whole text; read_value looks at the
 * next character and hands over to the literal, string or number reader, or calls itself for the
 * elements of lists and objects. The cursor holds the position, the first error and the
 * repeated-key flag, which all readers share. A reader that returns false has recorded an error,
 * and its caller must stop at once, since the position and the output are then only partly
 * advanced.
 */
#include "zapi/handlers/json_text.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace zapi {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects a code point up to U+10FFFF that is no surrogate; read_string makes sure of that before
// calling. For example U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Checks the bounds before reading, so a sequence cut off by the end of the text counts as
  // invalid instead of being read past the end.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // Below 90 the sequence would be an overlong form of a code point under U+10000; in the next
    // check, 90 or more after F4 would go beyond U+10FFFF.
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A big integer is carried as a binary value whose bytes are its decimal digits, marked by
// kBigIntSubtype. JSON text has no binary type, so this cannot be confused with another parsed
// value. The is_binary test must come first, because get_binary throws on other types.
bool is_big_integer(const json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kBigIntSubtype;
}

// Call this only when is_big_integer holds; on a value that is not binary, get_binary throws.
std::string big_integer_digits(const json& v) {
  const auto& bytes = v.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

std::string JsonCursor::position_text(std::size_t at) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t end = at < text_.size() ? at : text_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, end - line_start + (at < text_.size() ? 1 : 0));
}

// Keeps the first error and ignores later ones, so the report names the place where reading went
// wrong. The constant false lets a reader record the fault and leave in one return statement.
bool JsonCursor::fail_at(std::size_t at, JsonFault kind, std::string message) {
  if (!error_) error_ = JsonReadError{kind, message + position_text(at)};
  return false;
}

bool JsonCursor::fail(JsonFault kind, std::string message) { return fail_at(pos_, kind, std::move(message)); }

bool JsonCursor::eof_error(std::string_view what) {
  return fail(JsonFault::Syntax, fmt::format("EOF while parsing {}", what));
}

void JsonCursor::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Does not look at what follows the word: "nullx" reads as null here, and the x is then refused by
// the caller as a trailing character or a missing separator. The output is set only once the whole
// word has matched.
bool JsonCursor::read_literal(std::string_view word, json value, json& out) {
  for (char expected : word) {
    if (at_end()) return eof_error("a value");
    if (text_[pos_] != expected) return fail(JsonFault::Syntax, "expected ident");
    ++pos_;
  }
  out = std::move(value);
  return true;
}

// The cursor must stand on the opening quote, which is skipped unchecked. On success it stands
// just after the closing quote, and the output holds the unescaped text as valid UTF-8.
bool JsonCursor::read_string(std::string& out) {
  ++pos_;  // opening quote
  out.clear();
  while (true) {
    if (at_end()) return eof_error("a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20)
      return fail(JsonFault::Syntax, "control character (\\u0000-\\u001F) found while parsing a string");
    if (c == '\\') {
      ++pos_;
      if (at_end()) return eof_error("a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto read_hex4 = [&](std::uint32_t& cp) {
            if (pos_ + 4 > text_.size()) {
              pos_ = text_.size();
              return eof_error("a string");
            }
            cp = 0;
            for (int k = 0; k < 4; ++k) {
              const int h = hex_value(text_[pos_]);
              if (h < 0) return fail(JsonFault::Syntax, "invalid escape");
              cp = cp * 16 + static_cast<std::uint32_t>(h);
              ++pos_;
            }
            return true;
          };
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          // A low surrogate has no meaning without a high one before it, and encoding it alone
          // would produce invalid UTF-8.
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return fail(JsonFault::Syntax, "lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
              return fail(JsonFault::Syntax, "unexpected end of hex escape");
            pos_ += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF)
              return fail(JsonFault::Syntax, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail(JsonFault::Syntax, "invalid escape");
      }
      continue;
    }
    // Unescaped text is checked and copied one whole sequence at a time, so malformed bytes never
    // reach the output.
    const std::size_t len = utf8_sequence_length(text_, pos_);
    if (len == 0) return fail(JsonFault::Syntax, "invalid unicode code point");
    out.append(text_.substr(pos_, len));
    pos_ += len;
  }
}

// Called with the cursor on a minus sign or a digit. The grammar is checked by hand first because
// the conversions further down accept forms that JSON forbids, such as leading zeros.
bool JsonCursor::read_number(json& out) {
  const std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) return eof_error("a value");
  if (!is_digit(peek())) return fail(JsonFault::Syntax, "invalid number");
  if (peek() == '0') {
    ++pos_;
    // A leading zero must stand alone, so "01" is refused while "0", "0.5" and "0e1" go on.
    if (is_digit(peek())) return fail(JsonFault::Syntax, "invalid number");
  } else {
    while (is_digit(peek())) ++pos_;
  }
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) return eof_error("a value");
    if (!is_digit(peek())) return fail(JsonFault::Syntax, "invalid number");
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (at_end()) return eof_error("a value");
    if (!is_digit(peek())) return fail(JsonFault::Syntax, "invalid number");
    while (is_digit(peek())) ++pos_;
  }
  const std::string_view raw = text_.substr(start, pos_ - start);
  // The spelling decides the type, not the value: "100" becomes an integer, while "1e2" and
  // "100.0" become doubles.
  if (!is_float) {
    if (negative) {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      // A negative number below the 64-bit range fails here and falls through to the double
      // conversion, losing exact digits. Positive ones behave differently: 18446744073709551615
      // still fits the unsigned type, and 18446744073709551616 is kept digit by digit.
      if (ec == std::errc() && p == raw.data() + raw.size()) {
        out = v;
        return true;
      }
    } else {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      if (ec == std::errc() && p == raw.data() + raw.size()) {
        out = v;
        return true;
      }
      // Too large for 64 bits: keep the digits exactly.
      out = json::binary(std::vector<std::uint8_t>(raw.begin(), raw.end()), kBigIntSubtype);
      return true;
    }
  }
  // strtod needs a terminated string, and the view points into the middle of the text, so the
  // number is copied first.
  const std::string copy(raw);
  char* end = nullptr;
  const double d = std::strtod(copy.c_str(), &end);
  // A number such as 1e400 overflows to infinity, which JSON cannot express. The error is placed
  // at the start of the number, not at the cursor behind it. Values too small for a double are not
  // refused.
  if (d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity())
    return fail_at(start, JsonFault::Syntax, "number out of range");
  out = d;
  return true;
}

// Skips white space before the value but not after it; what follows is left to the caller. The
// depth is the number of lists and objects already open around this value, 0 at the top.
bool JsonCursor::read_value(json& out, int depth) {
  skip_ws();
  if (at_end()) return eof_error("a value");
  const char c = peek();
  switch (c) {
    case 'n': return read_literal("null", nullptr, out);
    case 't': return read_literal("true", true, out);
    case 'f': return read_literal("false", false, out);
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      // Counts the list about to be opened, so exactly kMaxJsonDepth nested levels are accepted.
      // The limit bounds the recursion, which would otherwise let deeply nested input exhaust the
      // call stack.
      if (depth + 1 > kMaxJsonDepth) return fail(JsonFault::Syntax, "recursion limit exceeded");
      ++pos_;
      out = json::array();
      skip_ws();
      // The empty list is handled before the loop, because the loop expects a value first and
      // would refuse the bracket.
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      while (true) {
        json element;
        if (!read_value(element, depth + 1)) return false;
        out.push_back(std::move(element));
        skip_ws();
        if (at_end()) return eof_error("a list");
        if (peek() == ',') {
          ++pos_;
          skip_ws();
          // Caught here to give a clear message; the next round would refuse the bracket as well,
          // but as "expected value".
          if (peek() == ']') return fail(JsonFault::Syntax, "trailing comma");
          continue;
        }
        if (peek() == ']') {
          ++pos_;
          return true;
        }
        return fail(JsonFault::Syntax, "expected `,` or `]`");
      }
    }
    case '{': {
      if (depth + 1 > kMaxJsonDepth) return fail(JsonFault::Syntax, "recursion limit exceeded");
      ++pos_;
      out = json::object();
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      while (true) {
        skip_ws();
        if (at_end()) return eof_error("an object");
        if (peek() != '"') return fail(JsonFault::Syntax, "key must be a string");
        std::string key;
        if (!read_string(key)) return false;
        skip_ws();
        if (at_end()) return eof_error("an object");
        if (peek() != ':') return fail(JsonFault::Syntax, "expected `:`");
        ++pos_;
        json value;
        if (!read_value(value, depth + 1)) return false;
        // A repeated key inside a value: the last one holds, and the caller
        // can tell.
        auto [it, fresh] = out.emplace(std::move(key), json());
        // The flag covers the cursor's whole text and is not tied to a level: {"a":1,"a":2} yields
        // a = 2 and sets it, and so does a repeat in any nested object.
        if (!fresh) repeated_key_ = true;
        it.value() = std::move(value);
        skip_ws();
        if (at_end()) return eof_error("an object");
        if (peek() == ',') {
          ++pos_;
          skip_ws();
          if (peek() == '}') return fail(JsonFault::Syntax, "trailing comma");
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          return true;
        }
        return fail(JsonFault::Syntax, "expected `,` or `}`");
      }
    }
    default:
      if (c == '-' || is_digit(c)) return read_number(out);
      return fail(JsonFault::Syntax, "expected value");
  }
}

// Accepts exactly one value with optional white space around it. The error pointer may be null and
// is written only on failure; a value read before trailing characters is dropped.
std::optional<json> parse_json_text(std::string_view text, JsonReadError* error) {
  JsonCursor cursor(text);
  json value;
  if (cursor.read_value(value, 0)) {
    cursor.skip_ws();
    if (cursor.at_end()) return value;
    cursor.fail(JsonFault::Syntax, "trailing characters");
  }
  // An error is present on both ways to this point: either read_value recorded one before
  // returning false, or the trailing-characters fault was just added.
  if (error) *error = *cursor.error();
  return std::nullopt;
}

std::string describe_json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // dump() adds the quotes and escapes, so control characters in the string cannot break up the
    // message.
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary:
      // Big integers read like other integers in messages, so their binary storage does not show.
      if (is_big_integer(v)) return fmt::format("integer `{}`", big_integer_digits(v));
      return "bytes";
    default: return "value";
  }
}

}  // namespace zapi
