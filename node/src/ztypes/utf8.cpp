/*
 * Finds where a byte string stops being well-formed UTF-8 and words the error for that spot. The
 * prefix scan steps over ASCII itself and passes other lead positions to a classifier, stopping at
 * the first sequence not accepted. The check then classifies that position again to tell a cut-off
 * sequence from a wrong one. Input is only read, and no state is kept.
 */
#include "ztypes/utf8.hpp"

#include <fmt/format.h>

namespace ztypes {

namespace {

// The sequence starting at a non-ASCII byte s[i]: its length when
// well-formed, else the length of its maximal ill-formed part (0 when the
// input ends inside a valid prefix).
struct Sequence {
  std::size_t length = 0;
  bool ok = false;
};

Sequence sequence_at(const unsigned char* s, std::size_t n, std::size_t i) {
  const auto cont = [&](std::size_t at) { return (s[at] & 0xC0) == 0x80; };
  const unsigned char first = s[i];
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (first >= 0xC2 && first <= 0xDF) {
    if (i + 1 >= n) return {0, false};
    if (!cont(i + 1)) return {1, false};
    return {2, true};
  }
  if (first >= 0xE0 && first <= 0xEF) {
    if (i + 1 >= n) return {0, false};
    const unsigned char second = s[i + 1];
    // E0 needs A0 or more to exclude overlong forms; ED stops at 9F to exclude surrogates.
    const bool ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                    (first >= 0xE1 && first <= 0xEC && second >= 0x80 && second <= 0xBF) ||
                    (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                    (first >= 0xEE && second >= 0x80 && second <= 0xBF);
    if (!ok) return {1, false};
    if (i + 2 >= n) return {0, false};
    // The bad byte is not counted, so E2 82 41 reports 2 bytes.
    if (!cont(i + 2)) return {2, false};
    return {3, true};
  }
  if (first >= 0xF0 && first <= 0xF4) {
    if (i + 1 >= n) return {0, false};
    const unsigned char second = s[i + 1];
    // F0 below 90 would be overlong, and F4 above 8F would pass U+10FFFF.
    const bool ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                    (first >= 0xF1 && first <= 0xF3 && second >= 0x80 && second <= 0xBF) ||
                    (first == 0xF4 && second >= 0x80 && second <= 0x8F);
    if (!ok) return {1, false};
    if (i + 2 >= n) return {0, false};
    if (!cont(i + 2)) return {2, false};
    if (i + 3 >= n) return {0, false};
    if (!cont(i + 3)) return {3, false};
    return {4, true};
  }
  return {1, false};
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII.
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = sequence_at(s, n, i);
    if (!seq.ok) return i;
    i += seq.length;
  }
  return n;
}

Status check_utf8(std::string_view bytes) {
  const std::size_t start = utf8_valid_prefix(bytes);
  if (start == bytes.size()) return {};
  // start is inside the input and at a non-ASCII byte, as sequence_at needs.
  const Sequence bad = sequence_at(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), start);
  if (bad.length == 0) return err(fmt::format("incomplete utf-8 byte sequence from index {}", start));
  return err(fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad.length, start));
}

}  // namespace ztypes
