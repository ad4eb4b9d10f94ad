# cmake -DCHECK=<check_edge_layering.cmake> -DTREE=<fixture tree> -P expect_refusals.cmake
# Runs the layering check on the fixture tree and compares its report with
# the table below: each refusal names the file, the include and the rule that
# forbids it; the files that keep to their rows are not named.
cmake_minimum_required(VERSION 3.25)

# file | the include the report must show | the rule it must name
set(refused
  "node/src/zapi/handlers/reads_storage.cpp|#include \"storage/group_commit.hpp\"|rule \"zapi: core util config zapi_http znet\" does not allow storage"
  "node/src/zapi/angle.hpp|#include <http_sync/sync_state.hpp>|does not allow http_sync"
  "node/src/zapi/http/server.cpp|#include \"zapi/router.hpp\"|rule \"zapi_http: core util\" does not allow zapi"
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
  node/src/ztypes/core_is_not_checked_here.cpp)

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${TREE} -P ${CHECK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "The check passed a tree that breaks the layering:\n${report}")
endif()
set(problems "")
foreach(row IN LISTS refused)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 file)
  list(GET row 1 text)
  list(GET row 2 rule)
  string(FIND "${report}" "${file}" at)
  if(at EQUAL -1)
    list(APPEND problems "not refused: ${file}")
    continue()
  endif()
  string(SUBSTRING "${report}" ${at} -1 rest)
  string(FIND "${rest}" "\n" end)
  string(SUBSTRING "${rest}" 0 ${end} line)
  foreach(part IN ITEMS "${text}" "${rule}")
    string(FIND "${line}" "${part}" has)
    if(has EQUAL -1)
      list(APPEND problems "${file} refused without \"${part}\": ${line}")
    endif()
  endforeach()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/../support/refusal_report.cmake)
finish_refusal_report(report accepted)
