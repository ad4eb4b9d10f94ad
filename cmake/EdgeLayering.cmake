# The modules around the core (every folder of node/src but ztypes and zcore)
# may include and link only what their row below allows. Configuring checks
# both the files and the links, every build re-checks the files (target
# edge_layering), and CTest runs the file check too. It works both in a project
# and in script mode (cmake/check_edge_layering.cmake).
#
# A module is a folder of node/src, except zapi/http, which is the module
# zapi_http; "core" is ztypes and zcore together (its own rules are in
# CorePurity.cmake). A module always reaches its own headers.
#
# Each row: "module: modules it may include and link". Keep the why beside it.
set(ZANVO_EDGE_LAYERS
  # Shared holders, console, clock and random source: below every other edge module.
  "util: core"
  # The one libcurl client; knows nothing of who it talks to.
  "http_client: core util"
  # Command line, configuration file and network choice; bridge settings are zbridge records.
  "config: core util"
  # Files and RocksDB behind the store, lock and quarantine ports the core defines.
  "storage: core util"
  # Hashing and signature checks on a pool of threads, before the chain lock.
  "peer_checks: core util"
  # The peer network: its settings, and the check pool for peer blocks.
  "znet: core util config peer_checks"
  # Catch-up over sync peers' JSON-RPC: settings, the quarantine file, the check pool, the client.
  "http_sync: core util http_client config storage peer_checks"
  # Asks a block explorer about deposits; knows only bridge records and the client.
  "zbridge_explorer: core util http_client"
  # The HTTP transport knows nothing of what it serves.
  "zapi_http: core util"
  # The node context: locked parts, chain lock, write path, ports, read indexes.
  # Its settings read the environment by config's rules; the relay port speaks
  # the transport's request and answer.
  "node: core util config zapi_http"
  # Answers requests over the node's state (the node module); the sync
  # quarantine and the store's durability reach it through the node's ports
  # that start-up fills, not through http_sync or storage.
  "zapi: core util config zapi_http znet node"
  # Start-up: builds every module and wires the ports between them.
  "main: core util http_client config storage peer_checks znet http_sync zbridge_explorer zapi_http node zapi"
)

# The library (and program) targets of each module, for the link check.
set(ZANVO_EDGE_TARGETS_main main zanvo-network-chain zanvo-network-chain-test)
set(ZANVO_EDGE_TARGETS_zapi_http zapi_http)

# zanvo_edge_layers(): ZANVO_EDGE_MODULES and ZANVO_EDGE_ALLOW_<module> in the caller's scope.
macro(zanvo_edge_layers)
  set(ZANVO_EDGE_MODULES "")
  foreach(row IN LISTS ZANVO_EDGE_LAYERS)
    if(NOT row MATCHES "^([a-z_]+):(.*)$")
      message(FATAL_ERROR "EdgeLayering.cmake: row \"${row}\" is not \"module: allowed modules\"")
    endif()
    set(zanvo_row_module ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" zanvo_row_allowed)
    separate_arguments(zanvo_row_allowed UNIX_COMMAND "${zanvo_row_allowed}")
    list(APPEND ZANVO_EDGE_MODULES ${zanvo_row_module})
    set(ZANVO_EDGE_ALLOW_${zanvo_row_module} ${zanvo_row_module} ${zanvo_row_allowed})
    set(ZANVO_EDGE_RULE_${zanvo_row_module} "${row}")
  endforeach()
endmacro()

# zanvo_edge_module_of(path out): the module a path under node/src belongs to
# ("zapi/http/server.hpp" -> zapi_http, "ztypes/hex.hpp" -> core), or "" for
# a path outside the modules (a system or outer library header).
function(zanvo_edge_module_of path out)
  if(path MATCHES "^(ztypes|zcore)/")
    set(${out} core PARENT_SCOPE)
  elseif(path MATCHES "^zapi/http/")
    set(${out} zapi_http PARENT_SCOPE)
  elseif(path MATCHES "^([a-z_]+)/")
    set(first ${CMAKE_MATCH_1})
    if(first IN_LIST ZANVO_EDGE_MODULES OR IS_DIRECTORY "${ZANVO_EDGE_SRC}/${first}")
      set(${out} ${first} PARENT_SCOPE)
    else()
      set(${out} "" PARENT_SCOPE)
    endif()
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# zanvo_edge_layering_files(root out): appends to <out> one line per include
# the table forbids under <root>/node/src (a project root, or a fixture tree).
function(zanvo_edge_layering_files root out)
  zanvo_edge_layers()
  set(ZANVO_EDGE_SRC ${root}/node/src)
  set(failures "")
  file(GLOB module_dirs LIST_DIRECTORIES true RELATIVE ${ZANVO_EDGE_SRC} ${ZANVO_EDGE_SRC}/*)
  list(SORT module_dirs)
  foreach(dir IN LISTS module_dirs)
    if(NOT IS_DIRECTORY ${ZANVO_EDGE_SRC}/${dir} OR dir MATCHES "^(ztypes|zcore)$")
      continue()
    endif()
    if(NOT dir IN_LIST ZANVO_EDGE_MODULES)
      list(APPEND failures "node/src/${dir}/: a module with no row in cmake/EdgeLayering.cmake")
      continue()
    endif()
    file(GLOB_RECURSE files LIST_DIRECTORIES false
      ${ZANVO_EDGE_SRC}/${dir}/*.cpp ${ZANVO_EDGE_SRC}/${dir}/*.hpp ${ZANVO_EDGE_SRC}/${dir}/*.h
      ${ZANVO_EDGE_SRC}/${dir}/*.cc ${ZANVO_EDGE_SRC}/${dir}/*.ipp ${ZANVO_EDGE_SRC}/${dir}/*.inc)
    list(SORT files)
    foreach(path IN LISTS files)
      file(RELATIVE_PATH rel ${ZANVO_EDGE_SRC} ${path})
      zanvo_edge_module_of(${rel} module)
      file(STRINGS ${path} lines ENCODING UTF-8 REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "//.*$" "" code "${line}")
        string(STRIP "${code}" code)
        if(NOT code MATCHES "^#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
          continue()
        endif()
        set(target ${CMAKE_MATCH_1})
        if(target MATCHES "(^|/)\\.\\./")
          list(APPEND failures "node/src/${rel}: ${code}   (climbs out with ../: include by module path)")
          continue()
        endif()
        zanvo_edge_module_of(${target} reached)
        if(reached STREQUAL "" OR reached IN_LIST ZANVO_EDGE_ALLOW_${module})
          continue()
        endif()
        list(APPEND failures "node/src/${rel}: ${code}   (rule \"${ZANVO_EDGE_RULE_${module}}\" does not allow ${reached})")
      endforeach()
    endforeach()
  endforeach()
  set(${out} ${${out}} ${failures} PARENT_SCOPE)
endfunction()

# zanvo_edge_layering_links(out): appends one line per link from an edge
# module's target to a project target its row does not allow. Needs the
# targets, so it runs at configure time only.
function(zanvo_edge_layering_links out)
  zanvo_edge_layers()
  set(failures "")
  get_property(core_targets GLOBAL PROPERTY ZANVO_CORE_TARGETS)
  # target -> module, for every module's targets.
  foreach(module IN LISTS ZANVO_EDGE_MODULES)
    if(NOT DEFINED ZANVO_EDGE_TARGETS_${module})
      set(ZANVO_EDGE_TARGETS_${module} ${module})
    endif()
    foreach(target IN LISTS ZANVO_EDGE_TARGETS_${module})
      set(module_of_${target} ${module})
    endforeach()
  endforeach()
  foreach(target IN LISTS core_targets)
    set(module_of_${target} core)
  endforeach()
  foreach(module IN LISTS ZANVO_EDGE_MODULES)
    foreach(target IN LISTS ZANVO_EDGE_TARGETS_${module})
      if(NOT TARGET ${target})
        continue()
      endif()
      get_target_property(dir ${target} SOURCE_DIR)
      file(RELATIVE_PATH lists_file ${PROJECT_SOURCE_DIR} ${dir}/CMakeLists.txt)
      get_target_property(type ${target} TYPE)
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(own ${target} LINK_LIBRARIES)
        if(own)
          list(APPEND links ${own})
        endif()
      endif()
      list(TRANSFORM links REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
      list(REMOVE_DUPLICATES links)
      foreach(link IN LISTS links)
        # Outer libraries (namespaced or imported targets, flags) are not modules.
        if(NOT link OR link MATCHES "::" OR NOT TARGET ${link})
          continue()
        endif()
        get_target_property(imported ${link} IMPORTED)
        if(imported)
          continue()
        endif()
        if(NOT DEFINED module_of_${link})
          list(APPEND failures "target ${target} links ${link}, which no row of cmake/EdgeLayering.cmake names   (declared in ${lists_file})")
        elseif(NOT module_of_${link} IN_LIST ZANVO_EDGE_ALLOW_${module})
          list(APPEND failures "target ${target} links ${link}   (rule \"${ZANVO_EDGE_RULE_${module}}\" does not allow ${module_of_${link}}, declared in ${lists_file})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} ${${out}} ${failures} PARENT_SCOPE)
endfunction()

function(zanvo_edge_layering_report failures)
  if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "The edge modules may include and link only what their row in cmake/EdgeLayering.cmake "
                        "allows:\n  ${text}\n")
  endif()
endfunction()

# In a project: check now, and re-check the files whenever an edge file changes.
if(CMAKE_PROJECT_NAME AND NOT CMAKE_SCRIPT_MODE_FILE)
  set(layering_failures "")
  zanvo_edge_layering_files(${PROJECT_SOURCE_DIR} layering_failures)
  zanvo_edge_layering_links(layering_failures)
  zanvo_edge_layering_report("${layering_failures}")

  file(GLOB_RECURSE zanvo_edge_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/node/src/*.cpp ${PROJECT_SOURCE_DIR}/node/src/*.hpp ${PROJECT_SOURCE_DIR}/node/src/*.h)
  list(FILTER zanvo_edge_sources EXCLUDE REGEX "/node/src/(ztypes|zcore)/")
  set(zanvo_layering_stamp ${PROJECT_BINARY_DIR}/edge_layering.stamp)
  add_custom_command(
    OUTPUT ${zanvo_layering_stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/check_edge_layering.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${zanvo_layering_stamp}
    DEPENDS ${zanvo_edge_sources} ${CMAKE_CURRENT_LIST_DIR}/EdgeLayering.cmake
            ${CMAKE_CURRENT_LIST_DIR}/check_edge_layering.cmake
    COMMENT "Checking the edge modules' layering"
    VERBATIM)
  add_custom_target(edge_layering ALL DEPENDS ${zanvo_layering_stamp})
endif()
