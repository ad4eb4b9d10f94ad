#pragma once
// The genesis lock's content and the frames printed around it.
#include <string>
#include <string_view>

#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace zchain::detail {

/// The hash a stored lock holds: its text with white space trimmed at both ends.
std::string_view lock_hash(std::string_view text);
void print_lock_violation_frame(ztypes::LogSink& log, bool recreated, std::string_view expected,
                                std::string_view actual);
void print_resync_frame(ztypes::LogSink& log);

}  // namespace zchain::detail
