# cmake -DROOT=<project root or fixture tree> -P cmake/check_core_purity.cmake
# The file rules of CorePurity.cmake in script mode, for CTest and for the
# build's core_purity step; fails with one line per file that breaks them.
if(NOT ROOT)
  message(FATAL_ERROR "Usage: cmake -DROOT=<project root> -P check_core_purity.cmake")
endif()
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/CorePurity.cmake)
set(purity_failures "")
zanvo_core_purity_files(${ROOT} purity_failures)
zanvo_core_purity_report("${purity_failures}")
