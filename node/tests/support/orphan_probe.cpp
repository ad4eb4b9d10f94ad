// Starts a node in a temporary folder the way a test does, writes the node's
// pid and the folder's path on one line of standard output, then waits to be
// killed. Exit codes: 2 the node did not come up.
#include <unistd.h>

#include <cstdio>

#include "support/node_process.hpp"

int main() {
  ztest::NodeProcess node;
  if (!node.wait_for_health(ztest::Millis(30'000))) return 2;
  std::printf("%d %s\n", static_cast<int>(node.pid()), node.temp_dir().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
