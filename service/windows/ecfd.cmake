# Included by the top CMakeLists.txt in the Windows builds: ecfd.exe (this
# directory's project, built with the MinGW compilers' POSIX thread model)
# into bin/ beside the DLLs, once scripts/thirdparty.sh has fetched the
# pinned cpp-httplib and SQLite sources.
set(ECF_THIRDPARTY_DIR ${CMAKE_SOURCE_DIR}/build/thirdparty CACHE PATH
    "scripts/thirdparty.sh's directory (the pinned sources ecfd.exe compiles in)")
find_path(ECF_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include /usr/local/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
set(ECFD_EXE_MISSING "")
if(NOT EXISTS ${ECF_THIRDPARTY_DIR}/httplib/httplib.h OR
   NOT EXISTS ${ECF_THIRDPARTY_DIR}/sqlite/sqlite3.c)
  set(ECFD_EXE_MISSING "its pinned sources are not in ${ECF_THIRDPARTY_DIR} (scripts/thirdparty.sh)")
elseif(NOT ECF_NLOHMANN_INCLUDE)
  set(ECFD_EXE_MISSING "nlohmann/json.hpp not found (nlohmann-json3-dev)")
elseif(NOT EXISTS ${CMAKE_C_COMPILER}-posix OR NOT EXISTS ${CMAKE_CXX_COMPILER}-posix)
  set(ECFD_EXE_MISSING "${CMAKE_CXX_COMPILER}-posix not found (g++-mingw-w64)")
endif()

if(ECFD_EXE_MISSING)
  message(STATUS "ecfd.exe not built: ${ECFD_EXE_MISSING}")
  return()
endif()

include(ExternalProject)
set(ecfd_exe_args
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=${CMAKE_SYSTEM_PROCESSOR}
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}-posix -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}-posix
  -DCMAKE_BUILD_TYPE=Release -DECF_ROOT=${CMAKE_SOURCE_DIR}
  -DECF_THIRDPARTY_DIR=${ECF_THIRDPARTY_DIR} -DECF_NLOHMANN_INCLUDE=${ECF_NLOHMANN_INCLUDE}
  -DECF_OUTPUT_DIR=${CMAKE_BINARY_DIR}/bin -DECF_VERSION=${PROJECT_VERSION})
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER)
    list(APPEND ecfd_exe_args -DCMAKE_${lang}_COMPILER_LAUNCHER=${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()
ExternalProject_Add(ecfd_exe
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/service/windows
  BINARY_DIR ${CMAKE_BINARY_DIR}/ecfd-exe
  CMAKE_ARGS ${ecfd_exe_args}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/bin/ecfd.exe
  USES_TERMINAL_BUILD ON)
set(ECFD_EXE ${CMAKE_BINARY_DIR}/bin/ecfd.exe)
