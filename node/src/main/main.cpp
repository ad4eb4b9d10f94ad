// zanvo-network-chain: the node program.
#include <malloc.h>

#include <cstdio>
#include <exception>

#include "main/panic.hpp"
#include "main/runtime.hpp"
#include "main/startup.hpp"

namespace {

// Buffers of 256 KiB and more (the store's table blocks and compaction
// output) are mapped and unmapped on their own, and free space past 1 MiB at
// a heap's top goes back to the system. Left to adjust itself, the allocator
// raises both bounds after the first such buffer is freed, and the store's
// passing buffers then stay resident as free heap space that grows with
// history.
void bound_allocator() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  bound_allocator();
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
