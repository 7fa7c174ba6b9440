# The port-name rule (portname.cpp), for programs that open a port the way
# the libraries do without linking the Win32 layer: ecfd.exe checks a COM
# port by the libraries' own name rule before a worker's library opens it.
set(ECF_WIN32_PORTNAME_SOURCES ${CMAKE_CURRENT_LIST_DIR}/portname.cpp)
