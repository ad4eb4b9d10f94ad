# The end shared by the checks' refusal tests: none of `accepted` may be named
# in `report`, and every problem found (in `problems`, the caller's list) fails
# the test with the whole report.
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
