// zanvo-network-chain: the node program.
#include <cstdio>
#include <exception>

#include "main/panic.hpp"
#include "main/runtime.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
  // Standard output is flushed at every line end, also into a file or pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::unique_ptr<znode::NodeRuntime> runtime;
  try {
    runtime = std::make_unique<znode::NodeRuntime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    znode::exit_process(101);
  }
  try {
    znode::node_startup(argc, argv, *runtime);
  } catch (...) {
    // A fatal internal error on the start-up sequence.
    znode::report_exception(std::current_exception());
    znode::exit_process(101);
  }
}
