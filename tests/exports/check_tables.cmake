# Checks that the call tables generated from api/*.json name every export of
# one driver library, and nothing else:
#
#   cmake -DLIB=fiskal32 -DDEF=<.def> -DECF=<ecf binary> -DEXPORTS=<exports.g.h>
#         -DCALLS=<calls.h> -P check_tables.cmake
#
# The .def is the reference. `ecf --lib LIB --list` gives the shared core's
# catalog as ecf sees it; EXPORTS (lib/exports.g.h) holds the
# ECF_<LIB>_EXPORTS list from which the robustness tables of CALLS
# (tests/robust/calls.h), the fuzz targets and the endurance run take their
# function pointers (an export with a result other than int is a member of
# its own in CALLS's API struct). Every disagreement is listed, then the
# script fails.

cmake_minimum_required(VERSION 3.21)

foreach(v LIB DEF ECF EXPORTS CALLS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check_tables: -D${v}= missing")
  endif()
endforeach()
string(TOUPPER ${LIB} U)
set(errors "")

file(STRINGS ${DEF} def_lines REGEX "^[ \t]+[A-Za-z0-9_]+ = ")
set(def_names "")
foreach(line IN LISTS def_lines)
  string(REGEX REPLACE "^[ \t]+([A-Za-z0-9_]+) = .*" "\\1" name "${line}")
  list(APPEND def_names ${name})
endforeach()

# ---- ecf's table ---------------------------------------------------------------
execute_process(COMMAND ${ECF} --lib ${LIB} --list OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  string(APPEND errors "  ecf --lib ${LIB} --list failed (${rc})\n")
endif()
string(REPLACE "\n" ";" out_lines "${out}")
set(ecf_names "")
foreach(line IN LISTS out_lines)
  if(line MATCHES "^([A-Za-z0-9_]+)")
    list(APPEND ecf_names ${CMAKE_MATCH_1})
  endif()
endforeach()

# ---- the robustness tables -----------------------------------------------------
file(READ ${EXPORTS} exports)
file(READ ${CALLS} calls)
string(FIND "${exports}" "#define ECF_${U}_EXPORTS(X)" start)
if(start EQUAL -1)
  string(APPEND errors "  ${EXPORTS}: no ECF_${U}_EXPORTS list\n")
  set(robust_names "")
else()
  string(SUBSTRING "${exports}" ${start} -1 rest)
  # The list ends at its first line without a continuation.
  string(REGEX MATCH "#define ECF_${U}_EXPORTS\\(X\\)([^\n]*\\\\\n)*[^\n]*" block "${rest}")
  string(REGEX MATCHALL "X\\([A-Za-z0-9_]+," found "${block}")
  set(robust_names "")
  foreach(f IN LISTS found)
    string(REGEX REPLACE "X\\(([A-Za-z0-9_]+)," "\\1" name "${f}")
    list(APPEND robust_names ${name})
  endforeach()
  string(SUBSTRING ${LIB} 0 1 first)
  string(SUBSTRING ${LIB} 1 -1 others)
  string(TOUPPER ${first} first)
  string(REGEX MATCH "struct ${first}${others}Api {[^}]*}" api "${calls}")
  foreach(name IN LISTS def_names)
    if(NOT name IN_LIST robust_names AND api MATCHES "\\(\\*${name}\\)\\(")
      list(APPEND robust_names ${name})
    endif()
  endforeach()
endif()

foreach(table ecf robust)
  foreach(name IN LISTS def_names)
    if(NOT name IN_LIST ${table}_names)
      string(APPEND errors "  ${table} table: ${name} missing\n")
    endif()
  endforeach()
  foreach(name IN LISTS ${table}_names)
    if(NOT name IN_LIST def_names)
      string(APPEND errors "  ${table} table: ${name} is not an export of ${LIB}\n")
    endif()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "${LIB}: the call tables disagree with ${DEF}:\n${errors}")
endif()
list(LENGTH def_names n)
message(STATUS "${LIB}: ecf's and the robustness call tables name all ${n} exports")
