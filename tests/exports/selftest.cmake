# Proves that check_exports.cmake catches the mistakes it exists for: each case
# copies the .def, header and Pascal unit, plants one mistake and expects the
# check to fail naming it.
#
#   cmake -DCHECK=<check_exports.cmake> -DSRC=<source dir> -DWORK=<scratch dir>
#         [-DFISKAL32_BIN=<lib> -DECFIF32_BIN=<lib> -DNM=<nm> | -DOBJDUMP=<objdump>]
#         -P selftest.cmake

cmake_minimum_required(VERSION 3.21)

# lib | file (def, h, pas) | text | replacement | expected message.
# '`' stands for ';' (CMake lists split on it).
set(cases
    "fiskal32|pas|LeRegistradores(regist, valor: PAnsiChar)|LeRegistradores(regist: PAnsiChar` valor: AnsiChar)|LeRegistradores has types (result, params) int, char*, char"
    "fiskal32|pas|CarregaCliche(vasil: AnsiChar`|CarregaCliche(vasil: PAnsiChar`|CarregaCliche has types"
    "ecfif32|pas|function AbreGaveta: LongInt`|function AbreGavetas: LongInt`|AbreGaveta (in the .def) is not declared"
    "ecfif32|pas|function VersaoBiblioteca(versao: PAnsiChar): PAnsiChar`|function VersaoBiblioteca(versao: PAnsiChar): LongInt`|VersaoBiblioteca has types (result, params) int, char*"
    "ecfif32|pas|VersaoBiblioteca(versao: PAnsiChar)|VersaoBiblioteca(var versao: AnsiChar)|'var' parameters"
    "fiskal32|pas|function StatusImpressora: LongInt`\n  {$IFDEF MSWINDOWS} stdcall`|function StatusImpressora: LongInt`\n  {$IFDEF MSWINDOWS} cdecl`|external fiskal32lib`': StatusImpressora"
    "fiskal32|pas|fiskal32lib = 'fiskal32.dll'|fiskal32lib = 'fiskal.dll'|library name not declared"
    "fiskal32|pas|FISKAL32_TIMEOUT = 6|FISKAL32_TIMEOUT = 7|FISKAL32_TIMEOUT = 7, the header says 6"
    "ecfif32|pas|  ECFIF32_SUCESSO = 33`|`|constant ECFIF32_SUCESSO of the header is missing"
    "fiskal32|h|ProgramaRelogio(char tipo,|ProgramaRelogio(char tipo, int extra,|ProgramaRelogio takes 4 arguments, the .def says 3"
    "ecfif32|h|Comando48(const char* campo1)|Comando48(void)|Comando48 takes 0 arguments, the .def says 1"
    "fiskal32|def|VendaItem = VendaItem@28|VendaItem = VendaItem@24|VendaItem takes 7 arguments, the .def says 6"
    "fiskal32|def|ImprimeCheque = ImprimeCheque@28 @40|ImprimeCheque = ImprimeCheque@28 @39|ordinal 39 used twice"
    "ecfif32|def|    Comando48 = Comando48@4 @36|    Comando48 = Comando48@4 @36\n    Comando49 = Comando49@4 @37|Comando49 (in the .def) is not declared")

set(n 0)
set(failures "")
foreach(c IN LISTS cases)
  math(EXPR n "${n} + 1")
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 lib)
  list(GET f 1 kind)
  list(GET f 2 from)
  list(GET f 3 to)
  list(GET f 4 expect)
  foreach(v from to expect)
    string(REPLACE "`" ";" ${v} "${${v}}")
  endforeach()
  set(dir ${WORK}/case${n})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(COPY ${SRC}/${lib}/${lib}.def ${SRC}/include/${lib}.h ${SRC}/bindings/pascal/${lib}.pas
       DESTINATION ${dir})
  file(READ ${dir}/${lib}.${kind} text)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    string(APPEND failures "case ${n}: '${from}' not found in ${lib}.${kind}\n")
    continue()
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  file(WRITE ${dir}/${lib}.${kind} "${text}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DLIB=${lib} -DDEF=${dir}/${lib}.def -DHEADER=${dir}/${lib}.h
            -DPAS=${dir}/${lib}.pas -P ${CHECK}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  string(APPEND out "${err}")
  string(FIND "${out}" "${expect}" found)
  if(rc EQUAL 0 OR found EQUAL -1)
    string(APPEND failures
           "case ${n} (${lib}.${kind}: '${from}' -> '${to}'): expected a failure naming "
           "'${expect}', got rc=${rc}:\n${out}\n")
  endif()
endforeach()

# A library's export table checked against the other library's lists.
if(DEFINED FISKAL32_BIN)
  if(DEFINED NM)
    set(tool -DNM=${NM})
    set(expect_extra "exports Comando39, which is not in the .def")
  else()
    set(tool -DOBJDUMP=${OBJDUMP})
    set(expect_extra "export directory names 'ecfif32.dll', expected fiskal32.dll")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DLIB=fiskal32 -DDEF=${SRC}/fiskal32/fiskal32.def
            -DHEADER=${SRC}/include/fiskal32.h -DPAS=${SRC}/bindings/pascal/fiskal32.pas ${tool}
            -DBINARY=${ECFIF32_BIN} -P ${CHECK}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  string(APPEND out "${err}")
  foreach(expect "${expect_extra}" "does not export IniciaCupomNFiscal")
    string(FIND "${out}" "${expect}" found)
    if(rc EQUAL 0 OR found EQUAL -1)
      string(APPEND failures "ecfif32's binary against fiskal32's lists: expected a failure "
             "naming '${expect}', got rc=${rc}:\n${out}\n")
    endif()
  endforeach()
endif()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "check_exports.cmake missed planted mistakes:\n${failures}")
endif()
message("check_exports.cmake caught all ${n} planted mistakes")
