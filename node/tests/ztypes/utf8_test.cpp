// The one UTF-8 scanner: what it accepts, where the valid prefix ends, and
// the decode error texts peers see.
#include <gtest/gtest.h>

#include "ztypes/utf8.hpp"

namespace ztypes {
namespace {

TEST(Utf8, ScannerCases) {
  struct Case {
    std::string bytes;
    std::size_t prefix;  // == size: valid
    std::string error;   // check_utf8's text, empty when valid
  };
  const Case cases[] = {
      {"", 0, ""},
      {"plain", 5, ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9, ""},                    // é € 😀
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 7, ""},                             // U+FFFF, U+10FFFF
      {"a\xFF", 1, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xC0\xAF", 0, "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong "/"
      {"\xE0\x80\xAF", 0, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x8F\xBF\xBF", 0, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xED\xA0\x80", 2, "invalid utf-8 sequence of 1 bytes from index 2"},  // a surrogate
      {"\xF4\x90\x80\x80", 0, "invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
      {"\x80", 0, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC3(", 0, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82(", 0, "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98(", 0, "invalid utf-8 sequence of 3 bytes from index 0"},
      {"x\xC3", 1, "incomplete utf-8 byte sequence from index 1"},
      {"x\xE2\x82", 1, "incomplete utf-8 byte sequence from index 1"},
      {"\xC3\xA9\xF0\x9F\x98", 2, "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8_valid_prefix(c.bytes), c.prefix);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.error.empty());
    const Status checked = check_utf8(c.bytes);
    EXPECT_EQ(checked.ok() ? std::string() : checked.error(), c.error);
  }
}

}  // namespace
}  // namespace ztypes
