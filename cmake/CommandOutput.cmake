# cmake -DOUTPUT=FILE -P CommandOutput.cmake -- PROGRAM ARGUMENTS...: writes what a program of the
# build prints into FILE, and fails the build when the program fails. For files made by the
# programs themselves (manual pages, shell completions).
set(command "")
set(seen_separator FALSE)
foreach(i RANGE ${CMAKE_ARGC})
  if(seen_separator AND DEFINED CMAKE_ARGV${i})
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()
execute_process(COMMAND ${command} OUTPUT_FILE ${OUTPUT}.new RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "${command} failed: ${result}")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})
