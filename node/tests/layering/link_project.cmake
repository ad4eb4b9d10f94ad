# A small project (copied to CMakeLists.txt at test time) whose edge targets
# link one another: the configure-time check must refuse the links their rows
# forbid and a link to a project library no row names, and accept the rest.
cmake_minimum_required(VERSION 3.25)
project(layering_links CXX)
include(${ZANVO_CMAKE_DIR}/ZanvoTargets.cmake)
add_library(zanvo::asio INTERFACE IMPORTED)
file(WRITE ${PROJECT_BINARY_DIR}/part.cpp "int part() { return 0; }\n")
set(part ${PROJECT_BINARY_DIR}/part.cpp)
zanvo_library(ztypes CORE SOURCES ${part})
zanvo_library(stray SOURCES ${part})
zanvo_library(storage SOURCES ${part} DEPS ztypes)
zanvo_library(http_sync SOURCES ${part} DEPS storage)
zanvo_library(zapi_http SOURCES ${part} DEPS ztypes zanvo::asio)
zanvo_library(node SOURCES ${part} DEPS zapi_http)
# zapi reaching storage (public) and http_sync (private) must both be refused.
zanvo_library(zapi SOURCES ${part} DEPS node zapi_http storage PRIVATE_DEPS http_sync)
# The node context sits below the HTTP application: reaching up is refused.
target_link_libraries(node PUBLIC zapi)
zanvo_library(main SOURCES ${part} DEPS zapi http_sync storage stray)
include(${ZANVO_CMAKE_DIR}/EdgeLayering.cmake)
