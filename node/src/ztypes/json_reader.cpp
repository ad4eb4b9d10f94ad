/*
 * Pulls tokens from a viewed JSON text through one cursor, pos_, and holds the text helpers for
 * naming and writing values. Callers peek, which skips white space, branch on the byte returned,
 * then call the token reader that fits; those readers rely on that look and do not check the first
 * byte again. Containers go through begin_array or begin_object, then repeated next_element or
 * next_key calls sharing one `first` flag per container; the call that answers false also gives
 * back the level taken by enter. Failures return as errors whose line and column are worked out
 * from the cursor at that moment. The dialect set at construction alters depth limits, number
 * classes and fault positions.
 */
#include "ztypes/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "ztypes/amount_codec.hpp"
#include "ztypes/utf8.hpp"

namespace ztypes {
namespace {

// The four bytes JSON allows as white space. std::isspace would also take vertical tab and form
// feed.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Takes the shortest scientific form and places the point by hand, so no exponent shows. 1500
// arrives as "1.5e+03": digits "15", point 4, giving "1500.0". 0.00025 arrives as "2.5e-04":
// digits "25", point -3, giving "0.00025".
std::string format_json_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  // The sign is set aside so that the point arithmetic sees bare digits. Negative zero keeps it
  // and shows as "-0.0".
  if (negative) sci.remove_prefix(1);
  auto e_at = sci.find('e');
  std::string mantissa(sci.substr(0, e_at));
  int exponent = std::stoi(std::string(sci.substr(e_at + 1)));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // value = 0.digits * 10^(exponent + 1)
  int point = exponent + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    // The zeros before the digits come from a point at or left of the first one: 0.05 has point -1
    // and gets one zero.
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // The point lies at or behind the last digit, so the gap is filled with zeros and ".0" marks
    // the value as a float.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string struct_length_text(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

Error JsonReader::error(std::string_view message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return err(fmt::format("{} at line {} column {}", message, line, pos_ - line_start));
}

// Works on a copy, which is cheap because the reader holds only a view and counters, and leaves
// this reader's cursor where it was.
Error JsonReader::error_at(std::size_t at, std::string_view message) const {
  JsonReader there(*this);
  there.pos_ = at;
  return there.error(message);
}

Error JsonReader::fault_at(std::size_t at, std::string_view message) const {
  // The column counts the faulty byte itself; a newline there does not start
  // a new line.
  if (at >= text_.size()) return error_at(text_.size(), message);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return err(fmt::format("{} at line {} column {}", message, line, at - line_start + 1));
}

// The offending byte has been seen but not consumed, so the copy steps over it to make the column
// count it. If that byte is a newline, the report therefore moves to the next line at column 0;
// the envelope dialect avoids this through fault_at.
Error JsonReader::peek_error(std::string_view message) const {
  if (envelope()) return fault_at(pos_, message);
  if (at_end()) return error(message);
  JsonReader at(*this);
  ++at.pos_;
  return at.error(message);
}

// Uses key_end_, which next_key overwrites at each key, so it must be called before anything
// nested under that key is read.
Error JsonReader::key_error(std::string_view message) const {
  JsonReader at(*this);
  at.pos_ = key_end_;
  return at.error(message);
}

void JsonReader::skip_ws() {
  while (!at_end() && is_ws(cur())) ++pos_;
}

// The cast to unsigned char keeps bytes from 0x80 up positive. Where char is signed, a 0xFF byte
// would otherwise equal the -1 that means the end.
int JsonReader::peek() {
  skip_ws();
  return at_end() ? -1 : static_cast<unsigned char>(cur());
}

Status JsonReader::expect_end() {
  skip_ws();
  if (!at_end()) return peek_error("trailing characters");
  return {};
}

// Counts the new level before testing it: with a limit of 127, the 127th open container passes and
// the 128th fails. The larger limit holds only inside skip_value on a request body, and levels
// already open around the skipped member count towards it.
Status JsonReader::enter() {
  const int limit = dialect_ == JsonDialect::Bodies && skipping_ > 0 ? kJsonBodyExtraDepth : kJsonMaxDepth;
  if (++depth_ > limit) return error("recursion limit exceeded");
  return {};
}

// Does not look at the byte after the word. In "nullx" the literal is read and the x is left for
// the caller's next check, such as a comma or the end, to refuse.
Status JsonReader::read_ident(std::string_view word) {
  // The first byte was peeked by the caller.
  ++pos_;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (at_end()) return error("EOF while parsing a value");
    if (cur() != word[i]) return peek_error("expected ident");
    ++pos_;
  }
  return {};
}

// Reads four hex digits of either case, the first becoming the highest: "00e9" gives 0x00E9. It
// may fail with some digits consumed, and `out` is complete only on success.
Status JsonReader::read_hex4(std::uint16_t& out) {
  out = 0;
  // Too few bytes left counts as an unfinished string here, even if one of them is a bad digit.
  // Moving to the end makes the error point there.
  if (envelope() && pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return error("EOF while parsing a string");
  }
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return error("unexpected end of hex escape");
    char c = cur();
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return peek_error("invalid escape");
    out = static_cast<std::uint16_t>(out << 4 | v);
    ++pos_;
  }
  return {};
}

namespace {

// Offset of the first byte that does not start a valid UTF-8 sequence (the
// text is known to hold one).
std::size_t first_bad_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The length is guessed from the lead byte alone. A stray continuation byte such as 0x80 is
    // taken as a pair, which then fails the check, so its own offset is returned.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (len > 1 && !check_utf8(text.substr(i, len))) return i;
    i += len;
  }
  return i;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; the string reader pairs or refuses
// surrogates first. For 0x20AC the third branch writes E2, 82, AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Alternates between copying a run of plain bytes whole and decoding one escape, until the closing
// quote. The result is the decoded text without quotes, with the cursor just behind the closing
// one.
Result<std::string> JsonReader::read_string_token() {
  auto escape_fault = [this](std::string_view message) {
    return envelope() ? fault_at(pos_, message) : error(message);
  };
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    std::size_t start = pos_;
    unsigned char high_bits = 0;  // any byte above 0x7F needs the UTF-8 check
    while (!at_end() && cur() != '"' && cur() != '\\' && static_cast<unsigned char>(cur()) >= 0x20) {
      high_bits |= static_cast<unsigned char>(cur());
      ++pos_;
    }
    std::string_view raw = text_.substr(start, pos_ - start);
    // Checking each run by itself is enough: a run stops only at an ASCII byte, which can never
    // lie inside a valid multi-byte sequence. Pure ASCII runs skip the check.
    if ((high_bits & 0x80) && !check_utf8(raw)) {
      if (!envelope()) return error("invalid unicode code point");
      // The helper counts from the beginning of the run, so the run's own offset is added to get a
      // position in the text.
      return fault_at(start + first_bad_utf8(raw), "invalid unicode code point");
    }
    out.append(raw);
    if (at_end()) return error("EOF while parsing a string");
    char c = cur();
    if (c == '"') {
      ++pos_;
      return out;
    }
    // The run loop stops at a quote, a backslash or a byte below 0x20. With the first two ruled
    // out, a raw control character is left.
    if (c != '\\') return peek_error("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (at_end()) return error("EOF while parsing a string");
    char e = cur();
    ++pos_;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint16_t unit;
        if (auto s = read_hex4(unit); !s) return std::move(s).take_error();
        std::uint32_t cp = unit;
        // A unit in this range is the second half of a pair and cannot come first.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return escape_fault("lone leading surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF && envelope()) {
          // The length test has to come first, as it keeps the two reads that follow inside the
          // text.
          if (pos_ + 2 > text_.size() || cur() != '\\' || text_[pos_ + 1] != 'u')
            return fault_at(pos_, "unexpected end of hex escape");
          pos_ += 2;
          std::uint16_t low;
          if (auto s = read_hex4(low); !s) return std::move(s).take_error();
          if (low < 0xDC00 || low > 0xDFFF) return fault_at(pos_, "lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
          // The same pairing as above, but each missing or wrong byte is reported at its own
          // position, and a second unit outside the low range is reported after its digits.
          if (at_end()) return error("unexpected end of hex escape");
          if (cur() != '\\') return peek_error("lone leading surrogate in hex escape");
          ++pos_;
          if (at_end()) return error("unexpected end of hex escape");
          if (cur() != 'u') return peek_error("lone leading surrogate in hex escape");
          ++pos_;
          std::uint16_t low;
          if (auto s = read_hex4(low); !s) return std::move(s).take_error();
          if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return escape_fault("invalid escape");
    }
  }
}

namespace {

// For a number token a double cannot hold: true when it is too large, false
// when it is too small. The exponent's sign alone cannot tell ("1" and 400
// zeros, then "e-5", is 1e395): the first significant digit's power of ten,
// once the exponent is applied, does.
bool beyond_double_range(std::string_view token) {
  // Expects a token that already passed the number grammar, so it is not empty and only its parts
  // need finding.
  std::size_t i = token.front() == '-' ? 1 : 0;
  auto digits = [&] {
    const std::size_t first = i;
    while (i < token.size() && is_digit(token[i])) ++i;
    return token.substr(first, i - first);
  };
  const std::string_view integer = digits();
  std::string_view fraction;
  if (i < token.size() && token[i] == '.') {
    ++i;
    fraction = digits();
  }
  // The power of ten of the first significant digit: "250" gives 2, "0.004" gives -3.
  std::int64_t lead = 0;
  if (auto k = integer.find_first_not_of('0'); k != std::string_view::npos)
    lead = static_cast<std::int64_t>(integer.size() - 1 - k);
  else if (auto f = fraction.find_first_not_of('0'); f != std::string_view::npos)
    lead = -static_cast<std::int64_t>(f + 1);
  else
    return false;  // zero
  std::int64_t exponent = 0;
  bool exponent_negative = false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) exponent_negative = token[i++] == '-';
    constexpr std::int64_t kCap = 1'000'000'000'000;  // far beyond any token's length
    // Capping at every step keeps the multiplication inside 64 bits however many exponent digits
    // there are.
    for (; i < token.size() && is_digit(token[i]); ++i) exponent = std::min(kCap, exponent * 10 + (token[i] - '0'));
  }
  // The caller asks only about numbers known to be out of range, so the sign of this sum decides:
  // "1e-400" gives -400 and counts as too small.
  return lead + (exponent_negative ? -exponent : exponent) >= 0;
}

}  // namespace

// Checks the JSON grammar by hand while moving the cursor, then converts the token. The scan comes
// first because the conversion functions are looser than JSON, for instance about leading zeros.
// The byte after the token is not judged here.
Result<JsonNumber> JsonReader::read_number_token() {
  std::size_t start = pos_;
  bool negative = false;
  if (cur() == '-') {
    negative = true;
    ++pos_;
    if (at_end()) return error("EOF while parsing a value");
  }
  if (!is_digit(cur())) return peek_error("invalid number");
  bool integer = true;
  bool wide_ok = true;
  Amount wide = 0;
  // A leading zero must stand alone before any point or exponent, so "0.5" passes and "01" is
  // refused at the 1.
  if (cur() == '0') {
    ++pos_;
    if (!at_end() && is_digit(cur())) return peek_error("invalid number");
  } else {
    while (!at_end() && is_digit(cur())) {
      auto d = static_cast<unsigned>(cur() - '0');
      // Tests whether the next digit would pass kAmountMax before adding it. Once it would, `wide`
      // stops growing, but the remaining digits are still consumed as part of the token.
      if (wide_ok && (wide > kAmountMax / 10 || (wide == kAmountMax / 10 && d > kAmountMax % 10))) wide_ok = false;
      if (wide_ok) wide = wide * 10 + d;
      ++pos_;
    }
  }
  if (!at_end() && cur() == '.') {
    integer = false;
    ++pos_;
    if (at_end()) return error("EOF while parsing a value");
    if (!is_digit(cur())) return peek_error("invalid number");
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    integer = false;
    ++pos_;
    if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
    if (at_end()) return error("EOF while parsing a value");
    if (!is_digit(cur())) return peek_error("invalid number");
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  JsonNumber n;
  std::string_view token = text_.substr(start, pos_ - start);
  // Leaves before the wide fields are filled, so is_wide_integer stays false in the envelope
  // dialect.
  if (envelope()) return envelope_number(token, start, integer, negative);
  if (integer && !negative && wide_ok) {
    n.is_wide_integer = true;
    n.wide = wide;
    // Above 64 bits the function runs on and classes the number as Float, with is_wide_integer
    // still set. read_u128 can then take the exact value, while read_unsigned sees a float and
    // refuses it.
    if (wide <= UINT64_MAX) {
      n.kind = JsonNumber::Kind::Unsigned;
      n.u = static_cast<std::uint64_t>(wide);
      return n;
    }
  }
  // Zero is left out so that "-0" becomes a float and keeps its sign.
  if (integer && negative && wide_ok && wide != 0 && wide <= (Amount{1} << 63)) {
    n.kind = JsonNumber::Kind::Signed;
    // The magnitude 2^63 has no positive int64 counterpart, so it is mapped directly instead of
    // being cast and negated.
    n.i = wide == (Amount{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(wide);
    return n;
  }
  n.kind = JsonNumber::Kind::Float;
  auto res = std::from_chars(token.data(), token.data() + token.size(), n.f);
  // from_chars reports overflow and underflow with the same code and leaves n.f unset, so the
  // token's text has to tell them apart.
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; only overflow is refused.
    if (beyond_double_range(token)) return error("number out of range");
    n.f = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return error("invalid number");
  }
  return n;
}

Result<JsonNumber> JsonReader::envelope_number(std::string_view token, std::size_t start, bool integer,
                                               bool negative) const {
  JsonNumber n;
  const char* first = token.data();
  const char* last = token.data() + token.size();
  if (integer && negative) {
    // A value below -2^63 fails this conversion and falls through to the float path at the end.
    auto [end, ec] = std::from_chars(first, last, n.i);
    if (ec == std::errc() && end == last) {
      n.kind = JsonNumber::Kind::Signed;
      return n;
    }
  } else if (integer) {
    auto [end, ec] = std::from_chars(first, last, n.u);
    if (ec == std::errc() && end == last) {
      n.kind = JsonNumber::Kind::Unsigned;
      return n;
    }
    // The conversion can fail only by overflow here, as the token is known to be digits. f is not
    // filled; the caller takes the digits from the text, as read_json_value does.
    n.kind = JsonNumber::Kind::Float;
    n.is_big_integer = true;
    return n;
  }
  // strtod, not from_chars: subnormals keep their value rather than reading as zero.
  const std::string copy(token);
  n.kind = JsonNumber::Kind::Float;
  // strtod needs a terminated string, which a view into the text is not. Overflow comes back as
  // infinity and is refused; underflow is accepted.
  n.f = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(n.f)) return fault_at(start, "number out of range");
  return n;
}

// Recurses once per nested value, with enter bounding the depth. Tokens are fully checked even
// though they are dropped, so a malformed skipped member still fails the whole read. Repeated keys
// are not looked for.
Status JsonReader::skip_value() {
  // Raises the count for as long as this call runs and lowers it on every return path, errors
  // included. enter reads it to choose the depth limit, so it must be raised before a container is
  // opened.
  struct Skipping {
    int& count;
    explicit Skipping(int& c) : count(c) { ++count; }
    ~Skipping() { --count; }
  } skipping(skipping_);
  int c = peek();
  switch (c) {
    case -1: return eof_value();
    case 'n': return read_ident("null");
    case 't': return read_ident("true");
    case 'f': return read_ident("false");
    case '"': {
      auto s = read_string_token();
      if (!s) return std::move(s).take_error();
      return {};
    }
    case '[': {
      if (auto s = begin_array(); !s) return s;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::move(more).take_error();
        if (!*more) return {};
        if (auto s = skip_value(); !s) return s;
      }
    }
    case '{': {
      if (auto s = begin_object(); !s) return s;
      bool first = true;
      std::string key;
      for (;;) {
        auto more = next_key(key, first);
        if (!more) return std::move(more).take_error();
        if (!*more) return {};
        if (auto s = skip_value(); !s) return s;
      }
    }
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        // A number past the double range is malformed here too, as every
        // JSON reader the node's clients use takes it to be.
        auto n = read_number_token();
        if (!n) return std::move(n).take_error();
        return {};
      }
      return peek_error("expected value");
  }
}

// Reading a scalar first both names it and puts the reported position behind it. Arrays and
// objects are named by their opening bracket, with the cursor left on it. A fault inside the
// scalar itself is returned instead of the type error.
Error JsonReader::invalid_type(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case -1: return eof_value();
    case 'n':
      if (auto s = read_ident("null"); !s) return std::move(s).take_error();
      found = "null";
      break;
    case 't':
      if (auto s = read_ident("true"); !s) return std::move(s).take_error();
      found = "boolean `true`";
      break;
    case 'f':
      if (auto s = read_ident("false"); !s) return std::move(s).take_error();
      found = "boolean `false`";
      break;
    case '"': {
      auto s = read_string_token();
      if (!s) return std::move(s).take_error();
      // dump adds the quotes and escapes, so control characters in the input cannot break up the
      // message.
      found = "string " + nlohmann::json(*s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        auto n = read_number_token();
        if (!n) return std::move(n).take_error();
        switch (n->kind) {
          case JsonNumber::Kind::Unsigned: found = fmt::format("integer `{}`", n->u); break;
          case JsonNumber::Kind::Signed: found = fmt::format("integer `{}`", n->i); break;
          case JsonNumber::Kind::Float: found = "floating point `" + format_json_float(n->f) + "`"; break;
        }
        break;
      }
      return peek_error("expected value");
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Status JsonReader::begin_array() {
  ++pos_;  // '['
  return enter();
}

// `first` must be true for the first call on an array and is cleared here; it decides whether a
// comma is due. On true, the cursor stands on the first byte of the element, which the caller must
// consume before calling again.
Result<bool> JsonReader::next_element(bool& first) {
  int c = peek();
  if (c == -1) return error("EOF while parsing a list");
  if (first) {
    first = false;
    if (c == ']') {
      ++pos_;
      leave();
      return false;
    }
    return true;
  }
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (c != ',') return peek_error("expected `,` or `]`");
  ++pos_;
  c = peek();
  // A bracket right after a comma has to be caught here, or the element reader would take it for a
  // bad value.
  if (c == ']') return peek_error("trailing comma");
  if (c == -1) return error("EOF while parsing a value");
  return true;
}

Status JsonReader::end_fixed_array() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    leave();
    return {};
  }
  if (c == -1) return error("EOF while parsing a list");
  // The comma is consumed to see what follows: "]" makes it a trailing comma, while a further
  // element is reported at its own first byte.
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return peek_error("trailing comma");
  }
  return peek_error("trailing characters");
}

Status JsonReader::begin_object() {
  ++pos_;  // '{'
  return enter();
}

// On true the colon is consumed and the cursor stands before the value, possibly on white space.
// On false `key` keeps its old content. Repeated keys are passed on as they come, for the caller
// to judge.
Result<bool> JsonReader::next_key(std::string& key, bool& first) {
  int c = peek();
  if (c == -1) return error("EOF while parsing an object");
  if (first) {
    first = false;
    if (c == '}') {
      ++pos_;
      leave();
      return false;
    }
  } else {
    if (c == '}') {
      ++pos_;
      leave();
      return false;
    }
    if (c != ',') return peek_error("expected `,` or `}`");
    ++pos_;
    c = peek();
    if (c == '}') return peek_error("trailing comma");
    if (c == -1) return error("EOF while parsing a value");
  }
  if (c != '"') return peek_error("key must be a string");
  auto k = read_string_token();
  if (!k) return std::move(k).take_error();
  key = std::move(*k);
  // Recorded before the colon and its white space are passed, so that key_error points just behind
  // the closing quote.
  key_end_ = pos_;
  c = peek();
  if (c == -1) return error("EOF while parsing an object");
  if (c != ':') return peek_error("expected `:`");
  ++pos_;
  return true;
}

// Tells a wrong value from a wrong type. With max 255 and "u8", 300 gives "invalid value: integer
// `300`, expected u8", while 1.5 gives "invalid type: floating point `1.5`, expected u8".
Result<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::size_t start = pos_;
    auto n = read_number_token();
    if (!n) return std::move(n).take_error();
    if (n->kind == JsonNumber::Kind::Unsigned) {
      if (n->u > max) return error(fmt::format("invalid value: integer `{}`, expected {}", n->u, expected));
      return n->u;
    }
    if (n->kind == JsonNumber::Kind::Signed) {
      return error(fmt::format("invalid value: integer `{}`, expected {}", n->i, expected));
    }
    // Steps back to the start of the number so that invalid_type can read it again and name it.
    pos_ = start;
  }
  return invalid_type(expected);
}

Result<Amount> JsonReader::read_u128(std::string_view expected) {
  int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::size_t start = pos_;
    auto n = read_number_token();
    if (!n) return std::move(n).take_error();
    // Tested before the kind, because an integer above 2^64 - 1 is classed as Float and yet holds
    // its exact value in `wide`.
    if (n->is_wide_integer) return n->wide;
    if (n->kind == JsonNumber::Kind::Signed) {
      return error(fmt::format("invalid value: integer `{}`, expected {}", n->i, expected));
    }
    pos_ = start;
  }
  return invalid_type(expected);
}

Result<std::string> JsonReader::read_string(std::string_view expected) {
  if (peek() == '"') return read_string_token();
  return invalid_type(expected);
}

Result<std::optional<std::string>> JsonReader::read_optional_string() {
  int c = peek();
  if (c == 'n') {
    if (auto s = read_ident("null"); !s) return std::move(s).take_error();
    return std::optional<std::string>{};
  }
  if (c == '"') {
    auto s = read_string_token();
    if (!s) return std::move(s).take_error();
    return std::optional<std::string>(std::move(*s));
  }
  return invalid_type("a string");
}

// The returned index follows the order of `names`, so callers depend on that order. The comparison
// is exact, case included, and is made on the decoded text.
Result<std::size_t> JsonReader::read_variant(std::initializer_list<std::string_view> names) {
  if (peek() != '"') return invalid_type("variant identifier");
  auto text = read_string_token();
  if (!text) return std::move(text).take_error();
  std::size_t index = 0;
  for (auto name : names) {
    if (name == *text) return index;
    ++index;
  }
  std::string expected;
  if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", *names.begin(), *(names.begin() + 1));
  } else {
    expected = "one of ";
    bool first = true;
    for (auto name : names) {
      if (!first) expected += ", ";
      first = false;
      expected += fmt::format("`{}`", name);
    }
  }
  return error(fmt::format("unknown variant `{}`, expected {}", *text, expected));
}

// Looks ahead with its own offset, since the cursor must stay on the comma for next_key to
// consume.
bool JsonReader::comma_then_end() const {
  auto skip_ws = [&](std::size_t at) {
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r')) ++at;
    return at;
  };
  const std::size_t at = skip_ws(pos_);
  return at < text_.size() && text_[at] == ',' && skip_ws(at + 1) == text_.size();
}

// Builds the tree by recursion, one call per value, with enter stopping nesting past the limit.
// `repeated` is passed down, so a duplicate at any depth sets it; it is never cleared here, so the
// caller must start it at false.
Result<nlohmann::json> read_json_value(JsonReader& r, bool* repeated) {
  int c = r.peek();
  switch (c) {
    case -1: return r.error("EOF while parsing a value");
    case 'n':
      if (auto s = r.read_ident("null"); !s) return std::move(s).take_error();
      return nlohmann::json(nullptr);
    case 't':
      if (auto s = r.read_ident("true"); !s) return std::move(s).take_error();
      return nlohmann::json(true);
    case 'f':
      if (auto s = r.read_ident("false"); !s) return std::move(s).take_error();
      return nlohmann::json(false);
    case '"': {
      auto s = r.read_string_token();
      if (!s) return std::move(s).take_error();
      return nlohmann::json(std::move(*s));
    }
    case '[': {
      if (auto s = r.begin_array(); !s) return std::move(s).take_error();
      // An open bracket at the very end is a value still missing.
      if (r.envelope() && r.peek() == -1) return r.error("EOF while parsing a value");
      nlohmann::json arr = nlohmann::json::array();
      bool first = true;
      for (;;) {
        auto more = r.next_element(first);
        if (!more) return std::move(more).take_error();
        if (!*more) return arr;
        auto v = read_json_value(r, repeated);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
    }
    case '{': {
      if (auto s = r.begin_object(); !s) return std::move(s).take_error();
      nlohmann::json obj = nlohmann::json::object();
      bool first = true;
      std::string key;
      for (;;) {
        // The first pass is left out because no comma may come before the first key. The error is
        // placed at the very end of the text, behind any white space.
        if (r.envelope() && !first && r.comma_then_end())
          return r.error_at(r.text().size(), "EOF while parsing an object");
        auto more = r.next_key(key, first);
        if (!more) return std::move(more).take_error();
        if (!*more) return obj;
        auto v = read_json_value(r, repeated);
        if (!v) return v;
        // Inserts a null and then assigns, because emplace leaves an existing entry alone:
        // {"a":1,"a":2} ends with 2. The moved-from key is refilled by next_key before it is used
        // again.
        auto [it, fresh] = obj.emplace(std::move(key), nlohmann::json());
        if (!fresh && repeated) *repeated = true;
        it.value() = std::move(*v);
      }
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        // peek has already passed the white space, so this is the offset of the number's first
        // byte and the slice below holds exactly its digits.
        const std::size_t start = r.position();
        auto n = r.read_number_token();
        if (!n) return std::move(n).take_error();
        if (n->is_big_integer) {
          const std::string_view digits = r.text().substr(start, r.position() - start);
          return nlohmann::json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kJsonBigIntSubtype);
        }
        switch (n->kind) {
          case JsonNumber::Kind::Unsigned: return nlohmann::json(n->u);
          case JsonNumber::Kind::Signed: return nlohmann::json(n->i);
          case JsonNumber::Kind::Float: return nlohmann::json(n->f);
        }
      }
      return r.peek_error("expected value");
  }
}

// Uses the default Records dialect and asks for no duplicate flag, so the last of repeated keys
// wins unreported. Without expect_end, text such as "1 2" would pass as 1.
Result<nlohmann::json> parse_json_value(std::string_view text) {
  JsonReader r(text);
  auto v = read_json_value(r);
  if (!v) return v;
  if (auto s = r.expect_end(); !s) return std::move(s).take_error();
  return v;
}

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return "floating point `" + format_json_float(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Reached by binary values, including the digits kept for big integers.
    default: return "unknown";
  }
}

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

void append_json_uint(std::string& out, std::uint64_t v) {
  // Twenty bytes are exactly enough for the largest value, 18446744073709551615, so the conversion
  // cannot run out of room.
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// Copies unescaped stretches whole, `run` marking where the current one began. For a"b, the quote
// at index 1 flushes "a", sets run to 2 and writes its escape; the last append adds "b". Bytes
// from 0x80 up pass unchanged and unchecked, so valid UTF-8 is up to the caller.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // After an escape in last place, run equals the size, which substr accepts and answers with an
  // empty view.
  out.append(s.substr(run));
  out += '"';
}

}  // namespace ztypes
