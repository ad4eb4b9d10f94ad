# cmake -DCMAKE_DIR=<cmake/> -DWORK=<scratch dir> -DGENERATOR=<gen> -DCXX=<compiler> -P expect_link_refusals.cmake
# Configures link_project.cmake and checks which core links were refused.
cmake_minimum_required(VERSION 3.25)
set(expected "target core_rules links zanvo::asio" "target core_reader links edge_config")
set(accepted "links fmt::fmt" "links core_base" "target core_header")
include(${CMAKE_CURRENT_LIST_DIR}/../support/refusal_report.cmake)
expect_link_refusals(${CMAKE_CURRENT_LIST_DIR}/link_project.cmake expected)
finish_refusal_report(report accepted)
