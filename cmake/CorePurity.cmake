# The core (node/src/ztypes, node/src/zcore) is synchronous rules over records
# passed in: no files, threads, locks, clocks, environment, console or outer
# headers. Configuring checks it (files and links), every build re-checks the
# files (target core_purity), and CTest runs the file check too. It works both
# in a project and in script mode (cmake/check_core_purity.cmake).

# Files (relative to the project root) still allowed to break the rules while
# their I/O moves out. Each line says why; the list is meant to end empty.
# A CMakeLists.txt here lets its core target link a library outside the core.
set(ZANVO_PURITY_ALLOW
)

# What a core file may not include: headers of the outer modules (any quoted
# include outside ztypes/ and zcore/), and headers that bring I/O, threads,
# locks, clocks or transport.
set(ZANVO_PURITY_STD_HEADERS
  "filesystem|fstream|iostream|cstdio|stdio\\.h|thread|mutex|shared_mutex|condition_variable|future|atomic|stop_token"
  "|semaphore|latch|barrier|chrono|ctime|time\\.h|csignal|signal\\.h|random|unistd\\.h|fcntl\\.h|pthread\\.h|dirent\\.h"
  "|netdb\\.h|poll\\.h|dlfcn\\.h|(sys|boost|asio|rocksdb|curl|nghttp2|miniupnpc|netinet|arpa)/.*|asio\\.hpp")
string(JOIN "" ZANVO_PURITY_STD_HEADERS ${ZANVO_PURITY_STD_HEADERS})
# Calls and names that reach the process or the OS. Matched in code, with //
# comments removed, so prose that names them passes.
set(ZANVO_PURITY_NAMES
  "(^|[^A-Za-z0-9_])(getenv|secure_getenv|setenv|putenv|getrandom|fopen|freopen|popen|system)[ \t]*\\("
  "|(^|[^A-Za-z0-9_])(stdout|stderr|stdin)([^A-Za-z0-9_]|$)"
  "|std::(cout|cerr|clog|cin|filesystem|ifstream|ofstream|fstream|thread|jthread|mutex|shared_mutex|recursive_mutex"
  "|lock_guard|unique_lock|scoped_lock|shared_lock|atomic|condition_variable|random_device)([^A-Za-z0-9_]|$)"
  "|std::chrono::(system_clock|steady_clock|high_resolution_clock)")
string(JOIN "" ZANVO_PURITY_NAMES ${ZANVO_PURITY_NAMES})
# What a core target may link besides other core targets: formatting, JSON and
# cryptography (KZG proofs among it), none of which does I/O.
set(ZANVO_PURITY_LINKS
  fmt::fmt nlohmann_json::nlohmann_json zanvo::date zanvo::cryptopp zanvo::secp256k1 OpenSSL::Crypto zanvo::ckzg)

# zanvo_core_purity_files(root out): appends to <out> one line per file rule
# broken under <root> (a project root, or a fixture tree of the same layout).
function(zanvo_core_purity_files root out)
  set(failures "")
  file(GLOB_RECURSE core_files LIST_DIRECTORIES false
    ${root}/node/src/ztypes/*.cpp ${root}/node/src/ztypes/*.hpp ${root}/node/src/ztypes/*.h
    ${root}/node/src/ztypes/*.cc ${root}/node/src/ztypes/*.ipp ${root}/node/src/ztypes/*.inc
    ${root}/node/src/zcore/*.cpp ${root}/node/src/zcore/*.hpp ${root}/node/src/zcore/*.h
    ${root}/node/src/zcore/*.cc ${root}/node/src/zcore/*.ipp ${root}/node/src/zcore/*.inc)
  list(SORT core_files)
  foreach(path IN LISTS core_files)
    file(RELATIVE_PATH rel ${root} ${path})
    if(rel IN_LIST ZANVO_PURITY_ALLOW)
      continue()
    endif()
    # Only lines that could break a rule.
    file(STRINGS ${path} lines ENCODING UTF-8 REGEX "#[ \t]*include|${ZANVO_PURITY_NAMES}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*(\\*|/\\*)")
        continue()  # inside a block comment
      endif()
      string(REGEX REPLACE "//.*$" "" code "${line}")
      string(REPLACE ";" " " code "${code}")  # a ';' would split the report line
      string(STRIP "${code}" code)
      if(code MATCHES "^#[ \t]*include[ \t]*\"")
        if(NOT code MATCHES "^#[ \t]*include[ \t]*\"(ztypes|zcore)/" OR code MATCHES "\\.\\./")
          list(APPEND failures "${rel}: ${code}   (a header outside ztypes/ and zcore/)")
        endif()
      elseif(code MATCHES "^#[ \t]*include[ \t]*<(${ZANVO_PURITY_STD_HEADERS})>")
        list(APPEND failures "${rel}: ${code}   (a header the core may not use)")
      elseif(code MATCHES "${ZANVO_PURITY_NAMES}")
        list(APPEND failures "${rel}: ${code}   (reaches the OS, the process or a lock)")
      endif()
    endforeach()
  endforeach()

  # chain_internal.hpp is zchain's own; its white-box tests may use it too.
  # The purity tests' fixture trees are checked as roots of their own.
  file(GLOB_RECURSE all_files LIST_DIRECTORIES false
    ${root}/node/*.cpp ${root}/node/*.hpp ${root}/node/*.h ${root}/node/*.cc
    ${root}/bench/*.cpp ${root}/bench/*.hpp ${root}/shell/*.cpp ${root}/shell/*.hpp)
  list(SORT all_files)
  foreach(path IN LISTS all_files)
    file(RELATIVE_PATH rel ${root} ${path})
    if(rel MATCHES "^node/(src/zcore/zchain|tests/zchain|tests/purity)/" OR rel IN_LIST ZANVO_PURITY_ALLOW)
      continue()
    endif()
    file(STRINGS ${path} hits ENCODING UTF-8 REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*/)?chain_internal\\.hpp[\">]")
    if(hits)
      list(APPEND failures "${rel}: includes zchain's private chain_internal.hpp")
    endif()
  endforeach()
  set(${out} ${${out}} ${failures} PARENT_SCOPE)
endfunction()

# zanvo_core_purity_links(out): appends one line per core target that links
# something other than core targets and ZANVO_PURITY_LINKS. Needs the targets,
# so it runs at configure time only.
function(zanvo_core_purity_links out)
  set(failures "")
  get_property(core_targets GLOBAL PROPERTY ZANVO_CORE_TARGETS)
  foreach(target IN LISTS core_targets)
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH lists_file ${PROJECT_SOURCE_DIR} ${dir}/CMakeLists.txt)
    if(lists_file IN_LIST ZANVO_PURITY_ALLOW)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    if(NOT links)
      continue()
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link IN_LIST core_targets OR link IN_LIST ZANVO_PURITY_LINKS)
        continue()
      endif()
      list(APPEND failures "target ${target} links ${link}   (declared in ${lists_file})")
    endforeach()
  endforeach()
  set(${out} ${${out}} ${failures} PARENT_SCOPE)
endfunction()

function(zanvo_core_purity_report failures)
  if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "The core (ztypes, zcore) must stay pure: no I/O, threads, locks, clocks, "
                        "environment or outer headers; those belong to the modules around it.\n  ${text}\n")
  endif()
endfunction()

# In a project: check now, and re-check the files whenever a core file changes.
if(CMAKE_PROJECT_NAME AND NOT CMAKE_SCRIPT_MODE_FILE)
  set(purity_failures "")
  zanvo_core_purity_files(${PROJECT_SOURCE_DIR} purity_failures)
  zanvo_core_purity_links(purity_failures)
  zanvo_core_purity_report("${purity_failures}")

  file(GLOB_RECURSE zanvo_core_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/node/src/ztypes/*.?pp ${PROJECT_SOURCE_DIR}/node/src/zcore/*.?pp)
  set(zanvo_purity_stamp ${PROJECT_BINARY_DIR}/core_purity.stamp)
  add_custom_command(
    OUTPUT ${zanvo_purity_stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/check_core_purity.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${zanvo_purity_stamp}
    DEPENDS ${zanvo_core_sources} ${CMAKE_CURRENT_LIST_DIR}/CorePurity.cmake
            ${CMAKE_CURRENT_LIST_DIR}/check_core_purity.cmake
    COMMENT "Checking that the core stays pure"
    VERBATIM)
  add_custom_target(core_purity ALL DEPENDS ${zanvo_purity_stamp})
endif()
