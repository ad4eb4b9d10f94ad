#pragma once
// The genesis lock file and the frames printed around it.
#include <optional>
#include <string>
#include <string_view>

#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace zcore::detail {

/// The lock's content with white space trimmed; none when it cannot be read
/// (missing, no access, not UTF-8).
std::optional<std::string> read_genesis_lock(const std::string& path);
/// Writes exactly the hash, no line break.
ztypes::Status write_genesis_lock(const std::string& path, std::string_view hash);
void print_lock_violation_frame(ztypes::LogSink& log, bool recreated, std::string_view expected,
                                std::string_view actual);
void print_resync_frame(ztypes::LogSink& log);

}  // namespace zcore::detail
