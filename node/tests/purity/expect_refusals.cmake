# cmake -DCHECK=<check_core_purity.cmake> -DTREE=<fixture tree> -P expect_refusals.cmake
# Runs the core check on the fixture tree and compares its report with the
# table below: every refused file is named with its line, nothing else is.
cmake_minimum_required(VERSION 3.25)

# file | the offending text the report must show
set(refused
  "node/src/zcore/zchain/uses_zapi.cpp|#include \"zapi/app_state.hpp\""
  "node/src/zcore/zchain/climbs_out.cpp|#include \"../../zapi/app_state.hpp\""
  "node/src/zcore/zchain/uses_storage.hpp|#include \"storage/rocks_store.hpp\""
  "node/src/ztypes/threads.cpp|#include <thread>"
  "node/src/zcore/zvm/entropy.hpp|#  include <sys/random.h>"
  "node/src/zcore/zvm/transport.cpp|#include <boost/asio.hpp>"
  "node/src/zcore/zchain/environment.cpp|std::getenv(\"NETWORK\")"
  "node/src/ztypes/console.cpp|std::cout << x"
  "node/src/zcore/zchain/guarded.hpp|std::mutex mu"
  "node/src/zapi/handlers/reaches_in.cpp|chain_internal.hpp"
  "bench/rpc/reaches_in_bench.cpp|chain_internal.hpp")
# Files that must pass: prose naming the forbidden things, zchain's own use of
# its private header, and zchain's white-box tests.
set(accepted
  node/src/ztypes/prose.cpp
  node/src/zcore/zchain/own_rules.cpp
  node/tests/zchain/white_box_test.cpp)

include(${CMAKE_CURRENT_LIST_DIR}/../support/refusal_report.cmake)
run_check_on_tree("the core rules")
expect_refused_rows(refused ": ")
finish_refusal_report(report accepted)
