# cmake -DROOT=<project root or fixture tree> -P cmake/check_edge_layering.cmake
# The include rules of EdgeLayering.cmake in script mode, for CTest and for
# the build's edge_layering step; fails with one line per include they forbid.
if(NOT ROOT)
  message(FATAL_ERROR "Usage: cmake -DROOT=<project root> -P check_edge_layering.cmake")
endif()
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/EdgeLayering.cmake)
set(layering_failures "")
zanvo_edge_layering_files(${ROOT} layering_failures)
zanvo_edge_layering_report("${layering_failures}")
