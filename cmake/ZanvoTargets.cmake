include(GoogleTest)

# zanvo_library(name SOURCES ... DEPS ...): one library per module, with
# node/src as the include root so headers are included as "ztypes/hex.hpp".
function(zanvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/node/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# zanvo_test(name SOURCES ... DEPS ...): a GoogleTest binary, its cases listed in CTest.
function(zanvo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(ZANVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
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
