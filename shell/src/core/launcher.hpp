#pragma once
// Makes sure a node answers on the loopback port before the pages need it:
// probes the port and, when nothing answers, starts the node program that
// ships beside the shell, in a session of its own, with its output in
// node.log. Something that answers there is taken for a node only when it
// answers as one; anything else holding the port is named in an error. The
// node is the program's child with a parent-death signal: it ends when the
// program ends, however the program ends. The launcher remembers what it
// started, so the window can stop exactly that on close.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace zshell {

struct LaunchSettings {
  std::string probe_host = "127.0.0.1";
  std::uint16_t probe_port = 8080;
  std::chrono::milliseconds probe_timeout{500};
  /// Limit on each HTTP question asked of what holds the port.
  std::chrono::milliseconds answer_timeout{3000};
  /// The folder that holds the shell's executable; nothing when unknown.
  std::optional<std::filesystem::path> resource_dir;
  /// The user's local application-data folder; nothing when unknown.
  std::optional<std::filesystem::path> data_home;
  std::string identifier;
  /// Set in the node's environment on top of the shell's own.
  std::vector<std::pair<std::string, std::string>> node_env;
  /// Receives the launcher's status lines (standard output in the program).
  std::function<void(const std::string&)> print;
};

/// The settings of the program: fixed port 8080, the executable's folder, the
/// XDG data folder and the five node variables.
LaunchSettings production_launch_settings();
/// "{resource dir}/node/zanvo-network-chain".
std::filesystem::path node_program_path(const std::filesystem::path& resource_dir);
/// "{data home}/{identifier}/node".
std::filesystem::path node_data_dir(const std::filesystem::path& data_home, const std::string& identifier);

/// True when something accepts a TCP connection at host:port within the time-out.
bool probe_port(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

/// Whether what answers HTTP at host:port is a Zanvo node: its GET /health
/// answers 200 "OK" and its GET / describes the node ("name" "Zanvo Network
/// Chain", its JSON-RPC path and chain id). Otherwise, what it answered
/// instead, as a short text.
Result<Unit> answers_as_node(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

/// A process this launcher started; the start time guards against pid reuse.
struct StartedNode {
  pid_t pid = -1;
  unsigned long long start_ticks = 0;
};

class NodeLauncher {
 public:
  explicit NodeLauncher(LaunchSettings settings);
  /// Stops what it started, as the program's end would.
  ~NodeLauncher();
  NodeLauncher(const NodeLauncher&) = delete;
  NodeLauncher& operator=(const NodeLauncher&) = delete;

  /// Probe, then launch when nothing answers. Success also when a node already
  /// answers (or one this launcher started still runs): then nothing is
  /// started. Anything else on the port is an error that names it, and
  /// nothing is started either. The parent-death
  /// signal follows the calling thread, so call it from a thread that lives as
  /// long as the program (the program calls it from its main thread).
  Result<Unit> start_embedded_node();
  /// Stops the processes this launcher started and that still run (their
  /// whole process group), and nothing else. Returns how many it signalled.
  int stop_started_nodes(std::chrono::milliseconds grace = std::chrono::seconds(5));
  std::vector<StartedNode> started_nodes() const;
  const LaunchSettings& settings() const { return settings_; }

 private:
  LaunchSettings settings_;
  mutable std::mutex mutex_;
  std::vector<StartedNode> started_;
  std::vector<std::thread> reapers_;  // one per started node: collects its exit
};

/// Whether the process still runs as the one recorded (not a zombie, not a reused pid).
bool started_node_alive(const StartedNode& node);

}  // namespace zshell
