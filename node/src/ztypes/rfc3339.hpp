#pragma once
// RFC 3339 date-time text of block timestamps. UtcTime.nanos from 10^9 up
// stands for a leap second (second 60 of the minute).
#include <string>
#include <string_view>

#include "ztypes/clock.hpp"
#include "ztypes/result.hpp"

namespace ztypes {

/// Longest text format_rfc3339 writes for years 0..9999 ("...T..:..:...nnnnnnnnn+00:00").
inline constexpr std::size_t kRfc3339MaxLength = 35;

/// RFC 3339 in UTC: date, "T", time, then "." and 3, 6 or 9 fraction digits
/// when the nanoseconds are not 0 (the fewest that keep the value), then "Z"
/// (or "+00:00" when use_z is false). Years outside 0..9999 get a sign.
std::string format_rfc3339(const UtcTime& t, bool use_z = true);

/// Appends the same text to out.
void append_rfc3339(std::string& out, const UtcTime& t, bool use_z = true);

/// Length of format_rfc3339(t, true) without building it.
std::size_t rfc3339_length(const UtcTime& t);

/// Reads an RFC 3339 date-time: "T", "t" or a blank between date and time,
/// 1-9 fraction digits, offset "Z", "z", "UTC" (any case) or +hh:mm/-hh:mm,
/// then only white space. Converts to UTC. Error texts: "input is out of
/// range", "input contains invalid characters", "premature end of input",
/// "trailing input".
Result<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace ztypes
