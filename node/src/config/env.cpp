/*
 * Reads environment variables as text or as ports, and trims white space with its own UTF-8
 * decoding. env_port passes a value through env_text and then parse_port_text, so unset, badly
 * encoded and malformed values all end as the same empty result. trim_unicode copies nothing: its
 * result is valid only as long as the caller's text.
 */
#include "config/env.hpp"

#include <cstdlib>

#include "ztypes/utf8.hpp"

namespace config {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string text(v);
  if (!ztypes::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  // Only one sign is dropped: "+80" gives 80, while "++80" and a lone "+" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the next step reaches at most 65535 * 10 + 9 and cannot
    // overflow, however long the text.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> env_port(const char* name) {
  auto text = env_text(name);
  if (!text) return std::nullopt;
  return parse_port_text(*text);
}

namespace {

// Decodes one code point at the front (the text is valid UTF-8 or ASCII-ish);
// returns its length, 0 when it cannot be decoded.
size_t decode(std::string_view s, size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Each further byte adds six bits: E2 80 83 gives 0x02, then 0x80, then 0x2003.
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  // From the front.
  size_t start = 0;
  while (start < text.size()) {
    std::uint32_t cp = 0;
    size_t len = decode(text, start, cp);
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  text.remove_prefix(start);
  // From the back: step back to the start of the last code point.
  while (!text.empty()) {
    size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    std::uint32_t cp = 0;
    size_t len = decode(text, i, cp);
    // The code point must end exactly at the end of the text; a stray continuation byte behind a
    // whole character stops the trimming.
    if (len == 0 || i + len != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace config
