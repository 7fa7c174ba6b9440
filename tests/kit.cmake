# What the tests share with the fuzz targets and the benchmarks, defined once
# for whichever of tests/ and fuzz/ comes first:
#   fakeport    the scripted fake port that unit tests and fuzz targets link
#               in place of the termios stand-in
#   ecftestkit  the tests' shared headers: the robustness call tables and
#               frame checks (robust/), the emulator harness (e2e/),
#               pseudo-terminals (support/)
if(TARGET fakeport)
  return()
endif()
add_library(fakeport STATIC ${CMAKE_CURRENT_LIST_DIR}/fake/fakeport.cpp)
target_include_directories(fakeport PUBLIC ${CMAKE_CURRENT_LIST_DIR}/fake)
target_link_libraries(fakeport PUBLIC win32_posix_host)

add_library(ecftestkit INTERFACE)
target_include_directories(ecftestkit INTERFACE ${CMAKE_CURRENT_LIST_DIR}/robust
                           ${CMAKE_CURRENT_LIST_DIR}/e2e ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(ecftestkit INTERFACE ecfcommon)
