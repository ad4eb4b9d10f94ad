# What the checks' refusal tests share. Each runs a check that must fail,
# collects what it finds wrong in `problems`, and ends with
# finish_refusal_report.

# Runs the file check CHECK on the fixture tree TREE: `report` gets what it
# printed, and it must have failed (a check that passes ${what} ends the test).
macro(run_check_on_tree what)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${TREE} -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(report "${out}${err}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "The check passed a tree that breaks ${what}:\n${report}")
  endif()
  set(problems "")
endmacro()

# Each row of `rows`, "file|text|…", must be refused: the first line of
# `report` that names the file followed by `after` shows every text.
macro(expect_refused_rows rows after)
  foreach(row IN LISTS ${rows})
    string(REPLACE "|" ";" row "${row}")
    list(POP_FRONT row file)
    string(FIND "${report}" "${file}${after}" at)
    if(at EQUAL -1)
      list(APPEND problems "not refused: ${file}")
      continue()
    endif()
    string(SUBSTRING "${report}" ${at} -1 rest)
    string(FIND "${rest}" "\n" end)
    string(SUBSTRING "${rest}" 0 ${end} line)
    foreach(part IN LISTS row)
      string(FIND "${line}" "${part}" has)
      if(has EQUAL -1)
        list(APPEND problems "${file} refused without \"${part}\": ${line}")
      endif()
    endforeach()
  endforeach()
endmacro()

# Configures `project` (a CMakeLists.txt over the link rules) in WORK with
# GENERATOR, CXX and CMAKE_DIR: `report` gets its output, and configuring must
# fail naming each of `expected`.
macro(expect_link_refusals project expected)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK}/src)
  file(COPY_FILE ${project} ${WORK}/src/CMakeLists.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/build -G ${GENERATOR}
                          -DZANVO_CMAKE_DIR=${CMAKE_DIR} -DCMAKE_CXX_COMPILER=${CXX}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(report "${out}${err}")
  set(problems "")
  if(rc EQUAL 0)
    list(APPEND problems "configuring succeeded")
  endif()
  foreach(item IN LISTS ${expected})
    string(FIND "${report}" "${item}" at)
    if(at EQUAL -1)
      list(APPEND problems "missing: ${item}")
    endif()
  endforeach()
endmacro()

# The end: none of `accepted` may be named in `report`, and every problem
# found fails the test with the whole report.
macro(finish_refusal_report report accepted)
  foreach(item IN LISTS ${accepted})
    string(FIND "${${report}}" "${item}" at)
    if(NOT at EQUAL -1)
      list(APPEND problems "wrongly refused: ${item}")
    endif()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "${text}\nReport was:\n${${report}}")
  endif()
endmacro()
