# win32/'s one file-naming rule (win32/README.md): a file of posix/ ends in
# _posix, a file of windows/ in _win, so that a name alone tells the half.
#   cmake -DWIN32_DIR=<dir> -P check_win32_names.cmake
# Files whose rename waits for other work in flight: delete a name once it
# follows the rule.
cmake_minimum_required(VERSION 3.16)
set(awaited "")

if(NOT WIN32_DIR)
  message(FATAL_ERROR "WIN32_DIR not given")
endif()
set(bad "")
foreach(half posix windows)
  if(half STREQUAL "posix")
    set(suffix _posix)
  else()
    set(suffix _win)
  endif()
  file(GLOB files RELATIVE ${WIN32_DIR} ${WIN32_DIR}/${half}/*)
  foreach(f ${files})
    get_filename_component(stem ${f} NAME_WLE)
    if(NOT stem MATCHES "${suffix}$" AND NOT f IN_LIST awaited)
      list(APPEND bad ${f})
    endif()
  endforeach()
endforeach()
if(bad)
  string(REPLACE ";" " " bad "${bad}")
  message(FATAL_ERROR "win32: not named by the rule (posix/*_posix.*, windows/*_win.*): ${bad}")
endif()
message(STATUS "win32: every file of posix/ and windows/ follows the naming rule")
