# A small project (copied to CMakeLists.txt at test time) whose core targets
# link one library each: the configure-time check must refuse the I/O one and
# the edge one, and accept the rest.
cmake_minimum_required(VERSION 3.25)
project(purity_links CXX)
include(${ZANVO_CMAKE_DIR}/ZanvoTargets.cmake)
foreach(lib zanvo::asio fmt::fmt)
  add_library(${lib} INTERFACE IMPORTED)
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/rules.cpp "int rules() { return 0; }\n")
zanvo_library(edge_config SOURCES ${PROJECT_BINARY_DIR}/rules.cpp)
zanvo_library(core_base CORE SOURCES ${PROJECT_BINARY_DIR}/rules.cpp DEPS fmt::fmt)
zanvo_library(core_rules CORE SOURCES ${PROJECT_BINARY_DIR}/rules.cpp DEPS core_base PRIVATE_DEPS zanvo::asio)
zanvo_library(core_reader CORE SOURCES ${PROJECT_BINARY_DIR}/rules.cpp DEPS edge_config)
zanvo_library(core_header CORE DEPS core_base)
include(${ZANVO_CMAKE_DIR}/CorePurity.cmake)
