/*
 * Checks that escape_peer_text turns control bytes and broken UTF-8 into visible hex escapes but
 * keeps valid multi-byte text, and that CaptureSink stores output and error lines apart.
 */
#include <gtest/gtest.h>

#include "support/capture_sink.hpp"
#include "ztypes/log.hpp"

namespace {

TEST(EscapePeerText, KeepsTextAndEscapesControls) {
  // A final 0xc3 opens a two-byte character that never completes, so it is escaped.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\nb", "a\\x0ab"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"d\xc3\xa9j\xc3\xa0", "d\xc3\xa9j\xc3\xa0"},  // French accents stay
      {"\xf0\x9f\x94\x92", "\xf0\x9f\x94\x92"},       // emoji stays
      {"bad\xff", "bad\\xff"},
      {"cut\xc3", "cut\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(ztypes::escape_peer_text(c.in), c.want) << c.in;
}

TEST(CaptureSink, SeparatesStreams) {
  ztest::CaptureSink sink;
  sink.out("a");
  sink.err("b");
  EXPECT_EQ(sink.out_lines(), std::vector<std::string>{"a"});
  EXPECT_EQ(sink.err_lines(), std::vector<std::string>{"b"});
}

}  // namespace
