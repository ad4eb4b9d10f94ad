#pragma once
// Where the node's text lines go. Each call writes one line; the sink adds the
// line break. Tests capture the lines to compare them byte for byte.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ztypes {

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void out(std::string_view line) = 0;  // standard output
  virtual void err(std::string_view line) = 0;  // standard error
};

/// Writes to the process's standard output and error, a whole line at a time.
class ConsoleSink final : public LogSink {
 public:
  void out(std::string_view line) override;
  void err(std::string_view line) override;

 private:
  std::mutex mu_;
};

/// Keeps every line, for tests.
class CaptureSink final : public LogSink {
 public:
  struct Line {
    bool is_err;
    std::string text;
  };
  void out(std::string_view line) override;
  void err(std::string_view line) override;
  std::vector<Line> lines() const;
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

/// Process-wide console sink.
LogSink& console_sink();

/// Text that came from a peer, made safe to print: control characters and
/// invalid UTF-8 bytes become \xNN escapes so they cannot forge console lines.
std::string escape_peer_text(std::string_view text);

}  // namespace ztypes
