# ecf_driver_library(<name> <description>): one driver library from the
# sources in its directory.
#   <name>_core    object library: the library's own code, above the Win32 seam
#   <name>         the product: .so with the termios stand-in, or the .dll with
#                  the real kernel32 and the .def file's names and ordinals
# Unit tests link <name>_core with the fake port instead (tests/unit).
function(ecf_driver_library name)
  string(TOUPPER ${name} upper)
  file(GLOB core_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER core_sources EXCLUDE REGEX "_win\\.cpp$")
  if(WIN32) # *_posix.cpp: the POSIX twins of *_win.cpp
    list(FILTER core_sources EXCLUDE REGEX "_posix\\.cpp$")
  endif()
  # The line trace: each library builds its own copy.
  include(${CMAKE_SOURCE_DIR}/trace/sources.cmake)
  add_library(${name}_core OBJECT ${core_sources} ${ECF_TRACE_SOURCES})
  target_include_directories(${name}_core PUBLIC
    ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/win32 ${CMAKE_SOURCE_DIR}/trace
    ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name}_core PUBLIC ${upper}_BUILD)
  set_target_properties(${name}_core PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  set(def ${CMAKE_CURRENT_SOURCE_DIR}/${name}.def)
  # The export list, version script and import library are made from the
  # .def at configure time: an edited .def configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    # x86-64 has one calling convention and no stdcall decoration: the same
    # names and ordinals without the @N aliases.
    file(READ ${def} def_text)
    string(REGEX REPLACE " = [A-Za-z0-9_]+@[0-9]+" "" def_text "${def_text}")
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${name}.def)
    file(WRITE ${def} "${def_text}")
  endif()
  if(WIN32)
    file(GLOB win_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_win.cpp)
    # The version resource shown in the DLL's file properties.
    set(ECF_RC_NAME ${name})
    set(ECF_RC_FILE ${name}.dll)
    set(ECF_RC_DESCRIPTION "${name}: ${ARGV1}")
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
    add_library(${name} SHARED $<TARGET_OBJECTS:${name}_core> ${win_sources} ${def} ${rc})
    target_include_directories(${name} PRIVATE
      ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/win32 ${CMAKE_SOURCE_DIR}/trace
      ${CMAKE_CURRENT_SOURCE_DIR})
    # advapi32: the trace file's owner-only security descriptor.
    target_link_libraries(${name} PRIVATE win32_windows user32 advapi32)
    # The oldest Windows the DLLs run on, declared in their PE headers: XP
    # (5.1), or XP x64 / Server 2003 (5.2) for the 64-bit build. Their
    # imports are held to what that version has (tests/exports).
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(ECF_WINVER_MINOR 1)
    else()
      set(ECF_WINVER_MINOR 2)
    endif()
    target_link_options(${name} PRIVATE
      -Wl,--major-os-version,5,--minor-os-version,${ECF_WINVER_MINOR}
      -Wl,--major-subsystem-version,5,--minor-subsystem-version,${ECF_WINVER_MINOR})
    set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      # The DLL exports plain names, but a C caller compiled with the header
      # refers to _Name@N (stdcall). Rebuild the import library so that
      # those references resolve to the plain exports.
      file(READ ${def} def_text)
      string(REGEX REPLACE "([A-Za-z0-9_]+) = ([A-Za-z0-9_]+@[0-9]+)" "\\2" imp_text "${def_text}")
      set(imp_def ${CMAKE_CURRENT_BINARY_DIR}/${name}_import.def)
      file(WRITE ${imp_def} "${imp_text}")
      find_program(ECF_DLLTOOL NAMES i686-w64-mingw32-dlltool dlltool REQUIRED)
      add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${ECF_DLLTOOL} -k -d ${imp_def} -D ${name}.dll -l $<TARGET_LINKER_FILE:${name}>
        COMMENT "stdcall import library for ${name}.dll")
    else()
      set(imp_def ${def})
    endif()
    ecf_msvc_import_library(${name} ${imp_def})
  else()
    # The export list comes from the .def file: the same names on both platforms.
    file(STRINGS ${def} def_lines REGEX "^[ \t]+[A-Za-z0-9_]+ = ")
    set(symbols "")
    foreach(line ${def_lines})
      string(REGEX REPLACE "^[ \t]+([A-Za-z0-9_]+) = .*" "\\1" sym "${line}")
      string(APPEND symbols "    ${sym};\n")
    endforeach()
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
    file(WRITE ${map} "{\n  global:\n${symbols}  local: *;\n};\n")
    add_library(${name} SHARED $<TARGET_OBJECTS:${name}_core>)
    target_link_libraries(${name} PRIVATE win32_posix)
    target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,-Bsymbolic
                        -Wl,--no-undefined)
    set_target_properties(${name} PROPERTIES LINK_DEPENDS ${map}
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
  # What a caller of the installed library includes.
  target_include_directories(${name} INTERFACE
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()

# ecf_msvc_import_library(<name> <def>): <name>.lib for MSVC-compatible
# linkers (link.exe, lld-link), made by llvm-dlltool from the .def. On x86 the
# .def names Name@N and -k binds the caller's _Name@N to the plain export
# Name, as the MinGW import library does.
function(ecf_msvc_import_library name def)
  find_program(ECF_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16)
  if(NOT ECF_LLVM_DLLTOOL)
    message(WARNING "llvm-dlltool not found: no MSVC import library ${name}.lib")
    return()
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(machine i386)
  else()
    set(machine i386:x86-64)
  endif()
  set(lib ${CMAKE_BINARY_DIR}/msvc/${name}.lib)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/msvc
    COMMAND ${ECF_LLVM_DLLTOOL} -m ${machine} -k -d ${def} -D ${name}.dll -l ${lib}
    DEPENDS ${def}
    COMMENT "MSVC import library ${name}.lib")
  add_custom_target(${name}_msvc_lib ALL DEPENDS ${lib})
  set_property(TARGET ${name} PROPERTY ECF_MSVC_IMPORT_LIB ${lib})
endfunction()
