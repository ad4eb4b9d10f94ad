#pragma once
// A log sink that keeps every line, for tests. Locked: servers and producers
// under test write from their own threads while the test reads.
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
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void add(bool is_err, std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.push_back({is_err, std::string(line)});
  }
  std::vector<std::string> stream(bool is_err) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> r;
    for (const auto& l : lines_)
      if (l.is_err == is_err) r.push_back(l.text);
    return r;
  }

  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace ztest
