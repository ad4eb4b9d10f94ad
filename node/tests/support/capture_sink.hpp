#pragma once
// A log sink that keeps every line, for tests. Locked: servers and producers
// under test write from their own threads while the test reads.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ztypes/log.hpp"

namespace ztest {

class CaptureSink final : public ztypes::LogSink {
 public:
  struct Line {
    bool is_err;
    std::string text;
  };
  void out(std::string_view line) override { add(false, line); }
  void err(std::string_view line) override { add(true, line); }
  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> out_lines() const { return stream(false); }
  std::vector<std::string> err_lines() const { return stream(true); }
  /// Waits until a line of standard error holds the text; false when the time ran out.
  bool wait_for_err(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return added_.wait_for(lock, limit, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const Line& l) { return l.is_err && l.text.find(text) != std::string::npos; });
    });
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void add(bool is_err, std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back({is_err, std::string(line)});
    }
    added_.notify_all();
  }
  std::vector<std::string> stream(bool is_err) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> r;
    for (const auto& l : lines_)
      if (l.is_err == is_err) r.push_back(l.text);
    return r;
  }

  mutable std::mutex mu_;
  std::condition_variable added_;
  std::vector<Line> lines_;
};

}  // namespace ztest
