# check_win32_names.cmake refuses a misnamed file in either half and passes a
# tree that follows the rule.
#   cmake -DCHECK=<check_win32_names.cmake> -DWORK=<scratch dir> -P selftest.cmake
cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/posix/serial_posix.cpp "")
file(WRITE ${WORK}/posix/port_posix.h "")
file(WRITE ${WORK}/windows/host_win.cpp "")
execute_process(COMMAND ${CMAKE_COMMAND} -DWIN32_DIR=${WORK} -P ${CHECK} RESULT_VARIABLE rc
                OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a tree that follows the rule was refused")
endif()
foreach(misnamed posix/serial.cpp windows/host.cpp posix/host_win.cpp)
  file(WRITE ${WORK}/${misnamed} "")
  execute_process(COMMAND ${CMAKE_COMMAND} -DWIN32_DIR=${WORK} -P ${CHECK} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0 OR NOT out MATCHES "${misnamed}")
    message(FATAL_ERROR "${misnamed} was not refused: ${out}")
  endif()
  file(REMOVE ${WORK}/${misnamed})
endforeach()
file(REMOVE_RECURSE ${WORK})
