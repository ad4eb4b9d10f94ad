/*
 * Copies text in one pass, keeping printable ASCII and multi-byte sequences that pass the length
 * and continuation checks, and writing other bytes as \xNN.
 */
#include "ztypes/log.hpp"

namespace ztypes {

std::string escape_peer_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      escape(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Keep well-formed UTF-8 sequences (French texts, emoji); escape the rest.
    size_t len = (c >= 0xf0 && c <= 0xf4) ? 4 : (c >= 0xe0) ? 3 : (c >= 0xc2 && c <= 0xdf) ? 2 : 0;
    // The length test comes first, so a sequence cut off at the end is escaped and never read
    // past.
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Only this byte is escaped; the next is judged afresh, so c3 41 becomes \xc3A.
      escape(c);
      ++i;
    }
  }
  return out;
}

}  // namespace ztypes
