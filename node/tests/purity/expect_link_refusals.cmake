# cmake -DCMAKE_DIR=<cmake/> -DWORK=<scratch dir> -DGENERATOR=<gen> -DCXX=<compiler> -P expect_link_refusals.cmake
# Configures link_project.cmake and checks which core links were refused.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/src)
file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/link_project.cmake ${WORK}/src/CMakeLists.txt)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/build -G ${GENERATOR}
                        -DZANVO_CMAKE_DIR=${CMAKE_DIR} -DCMAKE_CXX_COMPILER=${CXX}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "${out}${err}")
set(problems "")
if(rc EQUAL 0)
  list(APPEND problems "configuring succeeded")
endif()
foreach(expected "target core_rules links zanvo::asio" "target core_reader links edge_config")
  string(FIND "${report}" "${expected}" at)
  if(at EQUAL -1)
    list(APPEND problems "missing: ${expected}")
  endif()
endforeach()
set(accepted "links fmt::fmt" "links core_base" "target core_header")
include(${CMAKE_CURRENT_LIST_DIR}/../support/refusal_report.cmake)
finish_refusal_report(report accepted)
