// Timestamp text: the writer's fraction rule and the lenient reader.
#include <gtest/gtest.h>

#include "ztypes/rfc3339.hpp"

namespace ztypes {
namespace {

constexpr std::int64_t kGenesisSeconds = 1772474400;  // 2026-03-02T18:00:00Z

TEST(Rfc3339, WritesTheFewestFractionDigits) {
  // The fraction has 0, 3, 6 or 9 digits, the shortest that loses nothing. 250'000 nanoseconds are
  // 250 microseconds, so three digits would drop them and six give .000250.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "2026-03-02T18:00:00Z"},
      {250'000'000, "2026-03-02T18:00:00.250Z"},
      {250'000, "2026-03-02T18:00:00.000250Z"},
      {250, "2026-03-02T18:00:00.000000250Z"},
      {999'999'999, "2026-03-02T18:00:00.999999999Z"},
  };
  for (const auto& [nanos, text] : cases) {
    UtcTime t{kGenesisSeconds, nanos};
    EXPECT_EQ(format_rfc3339(t), text);
    // The length has to match the written text for each fraction width, from 20 characters with
    // none to 30 with nine digits.
    EXPECT_EQ(rfc3339_length(t), text.size());
    auto back = parse_rfc3339(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, t);
  }
  // Passing false writes the zero offset as +00:00 instead of Z.
  EXPECT_EQ(format_rfc3339(UtcTime{kGenesisSeconds, 0}, false), "2026-03-02T18:00:00+00:00");
}

// Only years 0000 to 9999 go without a sign. Year 10000 adds a sign and a fifth digit to the usual
// 20 characters, hence the length of 22.
TEST(Rfc3339, YearsOutsideFourDigitsGetASign) {
  EXPECT_EQ(format_rfc3339(UtcTime{-62198755200, 0}), "-0001-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(UtcTime{253402300800, 0}), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(UtcTime{-62167219200, 0}), "0000-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_length(UtcTime{253402300800, 0}), 22u);
}

TEST(Rfc3339, ReaderAcceptsLenientForms) {
  // The offset is subtracted to reach UTC: 19:00 at +01:00 and 17:30 at -00:30 are both 18:00. A
  // leap second has no count of its own, so it is held as second 59 with 1'000'000'000 added to
  // the nanoseconds.
  const std::pair<std::string, UtcTime> cases[] = {
      {"2026-03-02T19:00:00+01:00", {kGenesisSeconds, 0}},
      {"2026-03-02T17:30:00-00:30", {kGenesisSeconds, 0}},
      {"2026-03-02t18:00:00z", {kGenesisSeconds, 0}},
      {"2026-03-02 18:00:00UTC", {kGenesisSeconds, 0}},
      {"2026-03-02T18:00:00utc", {kGenesisSeconds, 0}},
      {"2026-03-02T18:00:00Z \n", {kGenesisSeconds, 0}},
      {"2026-03-02T18:00:00.5Z", {kGenesisSeconds, 500'000'000}},
      {"2026-03-02T18:00:00.123456789Z", {kGenesisSeconds, 123'456'789}},
      {"2016-12-31T23:59:60Z", {1483228799, 1'000'000'000}},
  };
  for (const auto& [text, t] : cases) {
    auto r = parse_rfc3339(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, t) << text;
  }
  // A leap second keeps its 60 when written again.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2016-12-31T23:59:60.5Z")), "2016-12-31T23:59:60.500Z");
  // The offset is used up in reading and not stored, so the time is written back in UTC.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2026-03-02T19:00:00+01:00")), "2026-03-02T18:00:00Z");
}

TEST(Rfc3339, ReaderErrorTexts) {
  // Text that stops early, a wrong character and an impossible value are told apart. Second 60 is
  // allowed as a leap second but 61 is not. The range is checked after the offset is applied:
  // 23:00 at -01:00 on the last day of 9999 falls in year 10000, which the writer can express but
  // the reader refuses. A tenth fraction digit is refused, not rounded.
  const std::pair<std::string, std::string> cases[] = {
      {"", "premature end of input"},
      {"2026-03-02T18:00", "premature end of input"},
      {"2026-03-02T18:00:00", "premature end of input"},
      {"2026-03-02T18:00:00.", "premature end of input"},
      {"2026-03-02T18:00:00+01", "premature end of input"},
      {"2026/03/02T18:00:00Z", "input contains invalid characters"},
      {"2026-03-02X18:00:00Z", "input contains invalid characters"},
      {"2026-03-02T18:00:00.Z", "input contains invalid characters"},
      {"2026-03-02T18:00:00Q", "input contains invalid characters"},
      {"26-03-02T18:00:00Z", "input contains invalid characters"},
      {"2026-13-02T18:00:00Z", "input is out of range"},
      {"2026-02-30T18:00:00Z", "input is out of range"},
      {"2026-03-02T24:00:00Z", "input is out of range"},
      {"2026-03-02T18:60:00Z", "input is out of range"},
      {"2026-03-02T18:00:61Z", "input is out of range"},
      {"0000-01-01T18:40:00+21:20", "input is out of range"},  // before year 0000 in UTC
      {"9999-12-31T23:00:00-01:00", "input is out of range"},  // after year 9999 in UTC
      {"2026-03-02T18:00:00+24:00", "input is out of range"},
      {"2026-03-02T18:00:00Zjunk", "trailing input"},
      {"2026-03-02T18:00:00.1234567890Z", "input contains invalid characters"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_rfc3339(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

}  // namespace
}  // namespace ztypes
