/*
 * Converts bytes to lower-case hex and back, and words the errors for bad input. Encoding goes
 * through hex_append, decoding through hex_decode_into. The decoder stops at the first bad
 * character and shows it through char_literal_at, which escapes control characters and stray bytes
 * to keep the message readable.
 */
#include "ztypes/hex.hpp"

#include <fmt/format.h>

namespace ztypes {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 sequence starting at text[pos], or 1 when it is not a
// well-formed one.
std::size_t utf8_len_at(std::string_view text, std::size_t pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  std::size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
  // A sequence that would run past the end counts as a single byte, which also keeps the loop
  // below inside text.
  if (b < 0x80 || len == 1 || pos + len > text.size()) return 1;
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// The position counts bytes, not characters. "0é1" is four bytes long, and its error names 'é' at
// position 1.
Error bad_char(std::string_view text, std::size_t pos) {
  return err(fmt::format("Invalid character {} at position {}", char_literal_at(text, pos), pos));
}

}  // namespace

// pos must be below text.size(), as the byte is read unchecked.
std::string char_literal_at(std::string_view text, std::size_t pos) {
  auto c = static_cast<unsigned char>(text[pos]);
  switch (c) {
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\0': return "'\\0'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  std::size_t len = utf8_len_at(text, pos);
  if (len == 1) return fmt::format("'\\u{{{:x}}}'", c);  // stray byte: no character to show
  return fmt::format("'{}'", text.substr(pos, len));
}

// Grows out once and writes from its old end, keeping what was there. bytes must not point into
// out, since the resize may move its storage.
void hex_append(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  for (auto b : bytes) {
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 0x0f];
  }
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  hex_append(out, bytes);
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return err("Odd number of digits");
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto s = hex_decode_into(text, out); !s) return std::move(s).take_error();
  return out;
}

Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  // Tested before the length: "abc" would match a one-byte out, as 3 / 2 is 1, and the loop would
  // then read past the text.
  if (text.size() % 2 != 0) return err("Odd number of digits");
  if (text.size() / 2 != out.size()) return err("Invalid string length");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(static_cast<unsigned char>(text[i]));
    // Bytes decoded before the bad character are already in out, so its content is partial after a
    // failure.
    if (hi < 0) return bad_char(text, i);
    int lo = nibble(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return bad_char(text, i + 1);
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

}  // namespace ztypes
