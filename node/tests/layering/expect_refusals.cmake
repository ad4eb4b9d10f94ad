# cmake -DCHECK=<check_edge_layering.cmake> -DTREE=<fixture tree> -P expect_refusals.cmake
# Runs the layering check on the fixture tree and compares its report with
# the table below: each refusal names the file, the include and the rule that
# forbids it; the files that keep to their rows are not named.
cmake_minimum_required(VERSION 3.25)

# file | the include the report must show | the rule it must name
set(refused
  "node/src/zapi/handlers/reads_storage.cpp|#include \"storage/group_commit.hpp\"|rule \"zapi: core util config zapi_http znet node\" does not allow storage"
  "node/src/zapi/angle.hpp|#include <http_sync/sync_state.hpp>|does not allow http_sync"
  "node/src/zapi/http/server.cpp|#include \"zapi/router.hpp\"|rule \"zapi_http: core util\" does not allow zapi"
  "node/src/node/upward.cpp|#include \"zapi/router.hpp\"|rule \"node: core util config zapi_http\" does not allow zapi"
  "node/src/storage/upward.cpp|#include \"zapi/app_state.hpp\"|rule \"storage: core util\" does not allow zapi"
  "node/src/config/climbs.cpp|#include \"../zapi/router.hpp\"|climbs out"
  "node/src/newmod/|a module with no row|EdgeLayering.cmake")
# Files that must pass: allowed includes (outer headers, the core, the
# module's own, zapi_http from zapi, a commented-out include), start-up
# reaching every module, and the core, whose rules live in CorePurity.cmake.
set(accepted
  node/src/zapi/handlers/allowed.cpp
  node/src/zapi/http/message.hpp
  node/src/main/wires.cpp
  node/src/zapi/handlers/reaches_node.cpp
  node/src/ztypes/core_is_not_checked_here.cpp)

include(${CMAKE_CURRENT_LIST_DIR}/../support/refusal_report.cmake)
run_check_on_tree("the layering")
expect_refused_rows(refused "")
finish_refusal_report(report accepted)
