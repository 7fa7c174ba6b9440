# The shared core's sources, for lib/CMakeLists.txt and for the builds that
# compile them into a program of their own (ecfd.exe, service/windows/).
#   ECF_COMMON_SOURCES        every platform: the call catalog, calls and
#                             verdicts, code pages, finding the libraries
#   ECF_COMMON_POSIX_SOURCES  the line decoder, the trace renderer and
#                             starting the emulator, which are Linux tools'
set(ECF_COMMON_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ECF_COMMON_SOURCES
    ${ECF_COMMON_DIR}/catalog.cpp ${ECF_COMMON_DIR}/catalog.g.cpp ${ECF_COMMON_DIR}/calls.cpp
    ${ECF_COMMON_DIR}/codepage.cpp ${ECF_COMMON_DIR}/locate.cpp)
set(ECF_COMMON_POSIX_SOURCES
    ${ECF_COMMON_DIR}/protocol.cpp ${ECF_COMMON_DIR}/render.cpp ${ECF_COMMON_DIR}/emulator.cpp)
