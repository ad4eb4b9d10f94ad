#include "ztypes/utf8.hpp"

#include <fmt/format.h>

namespace ztypes {

Status check_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII.
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto invalid = [&](int len) {
      return err(fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, start));
    };
    auto incomplete = [&] { return err(fmt::format("incomplete utf-8 byte sequence from index {}", start)); };
    auto cont = [&](std::size_t at) { return (s[at] & 0xC0) == 0x80; };
    unsigned char first = s[i];
    if (first >= 0xC2 && first <= 0xDF) {
      if (i + 1 >= n) return incomplete();
      if (!cont(i + 1)) return invalid(1);
      i += 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      if (i + 1 >= n) return incomplete();
      unsigned char second = s[i + 1];
      bool ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                (first >= 0xE1 && first <= 0xEC && second >= 0x80 && second <= 0xBF) ||
                (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                (first >= 0xEE && second >= 0x80 && second <= 0xBF);
      if (!ok) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(i + 2)) return invalid(2);
      i += 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      if (i + 1 >= n) return incomplete();
      unsigned char second = s[i + 1];
      bool ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                (first >= 0xF1 && first <= 0xF3 && second >= 0x80 && second <= 0xBF) ||
                (first == 0xF4 && second >= 0x80 && second <= 0x8F);
      if (!ok) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(i + 2)) return invalid(2);
      if (i + 3 >= n) return incomplete();
      if (!cont(i + 3)) return invalid(3);
      i += 4;
    } else {
      return invalid(1);
    }
  }
  return {};
}

}  // namespace ztypes
