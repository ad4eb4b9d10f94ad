// Reserves one port of [low, high) as a test process does, marks it held in a
// folder shared with the other probes for hold_ms, then exits normally.
// Exit codes: 0 held the port alone; 2 another probe held the same port at the
// same time; 3 no port of the range was free; 4 no lock file while holding.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/node_process.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  std::uint16_t port = 0;
  try {
    port = ztest::free_port_in(static_cast<std::uint16_t>(std::stoul(argv[1])),
                               static_cast<std::uint16_t>(std::stoul(argv[2])));
  } catch (const std::runtime_error&) {
    return 3;
  }
  fs::path marker = fs::path(argv[3]) / std::to_string(port);
  int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  if (fd < 0) return 2;
  ::close(fd);
  bool locked = fs::exists(fs::temp_directory_path() / ("zanvo-test-port-" + std::to_string(port) + ".lock"));
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(argv[4])));
  fs::remove(marker);
  return locked ? 0 : 4;
}
