#pragma once
// Where the node's text lines go. Each call writes one line; the sink adds the
// line break. The console lives at the edge; tests capture the lines to
// compare them byte for byte.
#include <string>
#include <string_view>

namespace ztypes {

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void out(std::string_view line) = 0;  // standard output
  virtual void err(std::string_view line) = 0;  // standard error
  /// Standard output, for a line that says what a block paid: a sink that
  /// knows when the block's write is synced prints it only then, so no line
  /// tells of a payment the store could still lose. Others print it at once.
  virtual void out_once_stored(std::string_view line) { out(line); }
};

/// Drops every line: for benchmarks and tools that must print nothing.
class NullSink final : public LogSink {
 public:
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

/// Text that came from a peer, made safe to print: control characters and
/// invalid UTF-8 bytes become \xNN escapes so they cannot forge console lines.
std::string escape_peer_text(std::string_view text);

}  // namespace ztypes
