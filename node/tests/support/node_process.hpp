#pragma once
// Test support for end-to-end tests: start the real node binary on loopback
// ports with a temporary data directory, watch its output, talk HTTP to it and
// kill it by pid. Shared by every module's end-to-end tests.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ztest {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

/// Path of the built node program (zanvo-network-chain) in this build tree.
std::filesystem::path node_binary_path();
/// Path of the test build of the program (zanvo-network-chain-test), the only
/// one that reads the ZANVO_TEST_* hooks.
std::filesystem::path test_node_binary_path();

/// A TCP port that is free now and stays reserved for this process among test
/// processes; taken outside the ephemeral range so client sockets cannot take it.
/// The reservation's lock file is removed when the process exits.
std::uint16_t free_port();
/// free_port() over the ports [low, high) only.
std::uint16_t free_port_in(std::uint16_t low, std::uint16_t high);

/// A fresh directory under the system temporary folder, removed on destruction,
/// or shortly after the test process dies if it is killed first.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct NodeOptions {
  /// Command-line arguments after the program name.
  std::vector<std::string> args{};
  /// Extra environment (set after the defaults, so these win).
  std::map<std::string, std::string> env{};
  /// Variables removed from the environment (after the defaults are set).
  std::vector<std::string> unset_env{};
  /// DATA_DIR; default: "<temp dir>/data" (not created beforehand).
  std::optional<std::filesystem::path> data_dir{};
  /// Working directory of the child; default: the temporary directory.
  std::optional<std::filesystem::path> working_dir{};
  /// Program to start; default: test_node_binary_path() when env sets a
  /// ZANVO_TEST_* hook, node_binary_path() otherwise.
  std::optional<std::filesystem::path> binary{};
};

struct HttpResponse {
  long status = 0;  // 0 when no answer came
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;  // transport error text when status is 0
};

/// One started node process. The defaults every start gets: PORT, P2P_PORT
/// and HTTPS_PORT free loopback ports, DATA_DIR in a temporary directory,
/// DISABLE_UPNP=1, NETWORK and the peer variables removed from the inherited
/// environment. Standard output and error go to files in the temporary
/// directory. The destructor stops the process (stop()) if it still runs; the
/// process is also killed if the test process dies first (it must be started
/// from a thread that lives as long as the node should).
class NodeProcess {
 public:
  explicit NodeProcess(NodeOptions options = {});
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t p2p_port() const { return p2p_port_; }
  std::uint16_t https_port() const { return https_port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& temp_dir() const { return temp_.path(); }
  /// "http://127.0.0.1:<port>".
  std::string base_url() const;

  /// Waits until GET /health answers 200; false on time-out or if the process ended.
  bool wait_for_health(Millis timeout = 30s);
  /// Waits until a line of standard error contains the text; false on time-out
  /// or if the process ended without printing it.
  bool wait_for_stderr(std::string_view text, Millis timeout = 30s);
  bool wait_for_stdout(std::string_view text, Millis timeout = 30s);
  /// Waits for the process to end; its exit code (128 + signal when killed), or
  /// nothing on time-out.
  std::optional<int> wait_exit(Millis timeout = 30s);
  bool running();

  std::string stdout_text() const;
  std::string stderr_text() const;
  std::vector<std::string> stdout_lines() const;
  std::vector<std::string> stderr_lines() const;

  /// SIGKILL by pid and reap; safe to call twice.
  void kill();
  /// SIGTERM, then SIGKILL if the process still runs after `grace`; reaps it
  /// and gives its exit code (128 + signal when a signal ended it).
  std::optional<int> stop(Millis grace = 10s);

  HttpResponse get(std::string_view path, Millis timeout = 10s) const;
  HttpResponse post(std::string_view path, std::string_view body,
                    std::string_view content_type = "application/json", Millis timeout = 10s) const;

 private:
  TempDir temp_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::uint16_t port_ = 0;
  std::uint16_t p2p_port_ = 0;
  std::uint16_t https_port_ = 0;
  std::filesystem::path data_dir_;
};

/// Plain HTTP requests with libcurl (no proxy, loopback only).
HttpResponse http_get(const std::string& url, Millis timeout = 10s);
HttpResponse http_post(const std::string& url, std::string_view body,
                       std::string_view content_type = "application/json", Millis timeout = 10s);

/// A JSON POST sent from another loopback address (127.0.0.2 and so on), as
/// a second client would.
HttpResponse http_post_from(const std::string& local_address, const std::string& url, std::string_view body,
                            Millis timeout = 10s);

/// GET over HTTPS without certificate checks (test certificates).
HttpResponse https_get(const std::string& url, Millis timeout = 10s);

/// Whole file as text ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
/// Lines of a text, without their line ends.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace ztest
