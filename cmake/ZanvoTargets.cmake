include(GoogleTest)

# The include view of the core: only ztypes/ and zcore/ are reachable from it,
# so a core file that includes "zapi/...", "main/...", "storage/...",
# "znet/..." or "config/..." does not compile.
set(ZANVO_CORE_VIEW ${PROJECT_BINARY_DIR}/core_include)
file(MAKE_DIRECTORY ${ZANVO_CORE_VIEW})
foreach(core_dir ztypes zcore)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/node/src/${core_dir} ${ZANVO_CORE_VIEW}/${core_dir} SYMBOLIC)
endforeach()

# Precompiled headers: the standard, JSON and GoogleTest headers that most
# files include are parsed once per build rather than once per file. Only
# system headers go in, so one header serves every module whatever its include
# path, core ones included (nothing the core may not include is in the library
# list). A header is reused only where the flags that decide its validity
# match: position-independent code (-fPIC for libraries, -fPIE for programs),
# sanitizers and the macros defined for it; fmt is left out for that reason,
# since FMT_SHARED comes with only some targets' links.
set(ZANVO_PCH_LIBRARY_HEADERS
  <algorithm> <array> <cstdint> <cstring> <functional> <iomanip> <map> <memory> <optional> <set> <span>
  <sstream> <string> <string_view> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(ZANVO_PCH_TEST_HEADERS ${ZANVO_PCH_LIBRARY_HEADERS}
  <chrono> <filesystem> <fstream> <iostream> <thread> <gtest/gtest.h>)

# The test programs' own files are built at -O1 outside Debug: what they test
# is compiled with the project's flags, and test bodies need no -O3, which
# costs a third more time to build them.
set(zanvo_test_optimization $<$<NOT:$<CONFIG:Debug>>:${ZANVO_TEST_OPTIMIZATION}>)

# The object libraries that build the precompiled headers the other targets
# reuse. Made here, at the top level, so that no folder's own settings reach
# them.
if(ZANVO_PCH)
  set(zanvo_pch_source ${PROJECT_BINARY_DIR}/zanvo_pch.cpp)
  file(CONFIGURE OUTPUT ${zanvo_pch_source} CONTENT "// Compiled only to build the precompiled headers.\n")
  add_library(zanvo_pch_library OBJECT ${zanvo_pch_source})
  target_link_libraries(zanvo_pch_library PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(zanvo_pch_library PRIVATE ${ZANVO_PCH_LIBRARY_HEADERS})
  if(NOT ZANVO_FUZZ)
    # Test programs are executables, built with -fPIE.
    add_library(zanvo_pch_test OBJECT ${zanvo_pch_source})
    set_target_properties(zanvo_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(zanvo_pch_test PRIVATE -fPIE ${zanvo_test_optimization})
    target_link_libraries(zanvo_pch_test PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
    target_precompile_headers(zanvo_pch_test PRIVATE ${ZANVO_PCH_TEST_HEADERS})
  endif()
endif()

# zanvo_library(name [CORE] SOURCES ... DEPS ...): one library per module.
# Headers are included as "ztypes/hex.hpp". A CORE library sees only the core
# view; the others see node/src. Without SOURCES the module is header-only and
# the target is an INTERFACE library that carries its include root and deps.
function(zanvo_library name)
  cmake_parse_arguments(ARG "CORE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_CORE)
    set(include_root ${ZANVO_CORE_VIEW})
    set_property(GLOBAL APPEND PROPERTY ZANVO_CORE_TARGETS ${name})
  else()
    set(include_root ${PROJECT_SOURCE_DIR}/node/src)
  endif()
  if(NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${include_root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${include_root})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ZANVO_PCH)
    target_precompile_headers(${name} REUSE_FROM zanvo_pch_library)
  endif()
endfunction()

# zanvo_test(name SOURCES ... DEPS ...): a GoogleTest binary, its cases listed in CTest.
function(zanvo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(ZANVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE ${zanvo_test_optimization})
  if(ZANVO_PCH)
    target_precompile_headers(${name} REUSE_FROM zanvo_pch_test)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/node/src ${PROJECT_SOURCE_DIR}/node/tests)
  target_compile_definitions(${name} PRIVATE
    ZANVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZANVO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    ZANVO_SHARED_DIR="${ZANVO_SHARED_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# zanvo_missing_prerequisite(name what): the test `name` cannot run here. It is
# reported as skipped, and fails under CI (CI set), where nothing may be missing.
function(zanvo_missing_prerequisite name what)
  add_test(NAME ${name}
    COMMAND sh -c "echo \"prerequisite missing: $1\"; case \"$CI\" in ''|0|false) exit 77;; esac; exit 1" sh "${what}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
