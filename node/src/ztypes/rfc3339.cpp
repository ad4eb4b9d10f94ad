/*
 * Converts between UtcTime, seconds since 1970 plus nanoseconds, and RFC 3339 text. Formatting
 * splits the seconds into a calendar date and a time of day, then writes the shortest of four
 * fraction widths that loses nothing. Parsing walks a Cursor over the text, returns the first
 * error it meets, and turns the checked fields back into seconds in UTC. Both directions treat
 * nanos of one billion or more as a leap second.
 */
#include "ztypes/rfc3339.hpp"

#include <cstdint>

namespace ztypes {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
Civil civil_from_days(std::int64_t z) {
  // Counts from 0000-03-01, so a leap day is the last day of its year. Day 0 becomes 719468: era
  // 4, year 369 of it, day 306, so 1 January, and the year moves from 1969 to 1970.
  z += 719468;
  // Rounds down for negative days too, keeping doe within 0 to 146096, the days of a 400-year era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Inverse of civil_from_days: January and February count as months 10 and 11 of the previous
  // year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint64_t>(y - era * 400);
  // The 153 formula gives the days before a month counted from March: 0 for March, 31 for April,
  // 61 for May.
  const std::uint64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; parse_rfc3339 checks that first.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Writes exactly two digits; v must be below 100.
void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Fraction digits to write: 0, 3, 6 or 9.
int fraction_digits(std::uint32_t nanos) {
  if (nanos == 0) return 0;
  if (nanos % 1'000'000 == 0) return 3;
  if (nanos % 1'000 == 0) return 6;
  return 9;
}

struct Split {
  Civil date;
  unsigned hour, minute, second;
  std::uint32_t nanos;
};

Split split(const UtcTime& t) {
  std::int64_t days = t.seconds / kSecondsPerDay;
  std::int64_t secs = t.seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1, second
  // 86399, that is 23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  Split s{civil_from_days(days), static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
          static_cast<unsigned>(secs % 60), t.nanos};
  // 1,500,000,000 nanos on second 59 become second 60 with 500,000,000.
  if (s.nanos >= kNanosPerSecond) {  // leap second
    s.nanos -= kNanosPerSecond;
    s.second += 1;
  }
  return s;
}

std::string year_text(std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    char buf[4];
    put2(buf, static_cast<unsigned>(year / 100));
    put2(buf + 2, static_cast<unsigned>(year % 100));
    return std::string(buf, 4);
  }
  // Negating as unsigned avoids overflow at the smallest value. Year -5 gives -0005 and 12345
  // gives +12345.
  std::string digits = std::to_string(year < 0 ? -static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year));
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return (year < 0 ? "-" : "+") + digits;
}

// A read position in the text. peek and bump check no bounds, so callers test at_end or the
// remaining length first.
class Cursor {
 public:
  explicit Cursor(std::string_view t) : t_(t) {}
  bool at_end() const { return i_ >= t_.size(); }
  char peek() const { return t_[i_]; }
  void bump() { ++i_; }
  std::size_t pos() const { return i_; }
  std::string_view rest() const { return t_.substr(i_); }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

constexpr const char* kShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits.
Result<unsigned> digits(Cursor& c, int n) {
  unsigned v = 0;
  for (int i = 0; i < n; ++i) {
    if (c.at_end()) return err(kShort);
    if (!is_digit(c.peek())) return err(kInvalid);
    v = v * 10 + static_cast<unsigned>(c.peek() - '0');
    c.bump();
  }
  return v;
}

Status expect(Cursor& c, char ch) {
  if (c.at_end()) return err(kShort);
  if (c.peek() != ch) return err(kInvalid);
  c.bump();
  return {};
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

}  // namespace

void append_rfc3339(std::string& out, const UtcTime& t, bool use_z) {
  Split s = split(t);
  out += year_text(s.date.year);
  char buf[32];
  buf[0] = '-';
  put2(buf + 1, s.date.month);
  buf[3] = '-';
  put2(buf + 4, s.date.day);
  buf[6] = 'T';
  put2(buf + 7, s.hour);
  buf[9] = ':';
  put2(buf + 10, s.minute);
  buf[12] = ':';
  put2(buf + 13, s.second);
  std::size_t n = 15;
  int frac = fraction_digits(s.nanos);
  if (frac > 0) {
    buf[n++] = '.';
    std::uint32_t v = s.nanos;
    // Drops the digits not shown, then fills from the right so leading zeros survive: 5,000,000
    // with three digits becomes 5 and prints 005.
    for (int i = frac; i < 9; ++i) v /= 10;
    for (int i = frac - 1; i >= 0; --i) {
      buf[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    n += static_cast<std::size_t>(frac);
  }
  out.append(buf, n);
  out += use_z ? "Z" : "+00:00";
}

std::string format_rfc3339(const UtcTime& t, bool use_z) {
  std::string out;
  out.reserve(kRfc3339MaxLength);
  append_rfc3339(out, t, use_z);
  return out;
}

std::size_t rfc3339_length(const UtcTime& t) {
  Split s = split(t);
  std::size_t year_len = (s.date.year >= 0 && s.date.year <= 9999) ? 4 : year_text(s.date.year).size();
  int frac = fraction_digits(s.nanos);
  // Must match append_rfc3339: 15 is the part from the first hyphen to the seconds, and the final
  // 1 is the Z, so the +00:00 form is five longer.
  return year_len + 15 + (frac > 0 ? 1 + static_cast<std::size_t>(frac) : 0) + 1;
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  auto year = digits(c, 4);
  if (!year) return std::move(year).take_error();
  if (auto s = expect(c, '-'); !s) return std::move(s).take_error();
  auto month = digits(c, 2);
  if (!month) return std::move(month).take_error();
  if (*month < 1 || *month > 12) return err(kRange);
  if (auto s = expect(c, '-'); !s) return std::move(s).take_error();
  auto day = digits(c, 2);
  if (!day) return std::move(day).take_error();
  // A first bound only; the month's real length is tested after the syntax, so a malformed ending
  // is reported before 30 February.
  if (*day < 1 || *day > 31) return err(kRange);
  if (c.at_end()) return err(kShort);
  if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') return err(kInvalid);
  c.bump();
  auto hour = digits(c, 2);
  if (!hour) return std::move(hour).take_error();
  if (*hour > 23) return err(kRange);
  if (auto s = expect(c, ':'); !s) return std::move(s).take_error();
  auto minute = digits(c, 2);
  if (!minute) return std::move(minute).take_error();
  if (*minute > 59) return err(kRange);
  if (auto s = expect(c, ':'); !s) return std::move(s).take_error();
  auto second = digits(c, 2);
  if (!second) return std::move(second).take_error();
  if (*second > 60) return err(kRange);
  std::uint32_t nanos = 0;
  if (!c.at_end() && c.peek() == '.') {
    c.bump();
    int count = 0;
    // Stops at nine digits; a tenth is then met where the offset belongs and rejected as invalid.
    while (!c.at_end() && is_digit(c.peek()) && count < 9) {
      nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      c.bump();
      ++count;
    }
    if (count == 0) return c.at_end() ? err(kShort) : err(kInvalid);
    // .25 read as 25 with count 2 is scaled seven times to 250,000,000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  if (c.at_end()) return err(kShort);
  std::int64_t offset_seconds = 0;
  char ch = c.peek();
  if (ch == 'Z' || ch == 'z') {
    c.bump();
  } else if (ch == 'U' || ch == 'u') {
    std::string_view rest = c.rest();
    // Tested before rest[1] and rest[2] are read.
    if (rest.size() < 3) return err(kShort);
    auto lower = [](char x) { return static_cast<char>(x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x); };
    if (lower(rest[1]) != 't' || lower(rest[2]) != 'c') return err(kInvalid);
    c.bump();
    c.bump();
    c.bump();
  } else if (ch == '+' || ch == '-') {
    c.bump();
    auto oh = digits(c, 2);
    if (!oh) return std::move(oh).take_error();
    if (auto s = expect(c, ':'); !s) return std::move(s).take_error();
    auto om = digits(c, 2);
    if (!om) return std::move(om).take_error();
    if (*oh > 23 || *om > 59) return err(kRange);
    // Local time is ahead of UTC for +, so the offset is subtracted below: 12:00+02:00 is 10:00
    // UTC.
    offset_seconds = (static_cast<std::int64_t>(*oh) * 3600 + *om * 60) * (ch == '-' ? -1 : 1);
  } else {
    return err(kInvalid);
  }
  // Trailing whitespace is accepted, anything else is not.
  for (char rest : c.rest()) {
    if (!is_space(rest)) return err(kTrailing);
  }
  if (*day > days_in_month(*year, *month)) return err(kRange);
  unsigned sec = *second;
  if (sec == 60) {  // a leap second stays one: second 59 plus a whole second of nanos
    sec = 59;
    nanos += kNanosPerSecond;
  }
  std::int64_t days = days_from_civil(*year, *month, *day);
  std::int64_t secs = days * kSecondsPerDay + *hour * 3600 + *minute * 60 + sec - offset_seconds;
  // An offset can move the instant out of years 0000-9999, where it could not
  // be written back in this form.
  static const std::int64_t first = days_from_civil(0, 1, 1) * kSecondsPerDay;
  // The second before 10000-01-01. Midnight on 0000-01-01 with offset +01:00 falls an hour before
  // first and is refused.
  static const std::int64_t last = (days_from_civil(9999, 12, 31) + 1) * kSecondsPerDay - 1;
  if (secs < first || secs > last) return err(kRange);
  return UtcTime{secs, nanos};
}

}  // namespace ztypes
