# The line trace's sources: each driver library compiles its own copy
# (cmake/library.cmake), so that the two share no code at run time.
set(ECF_TRACE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ECF_TRACE_SOURCES ${ECF_TRACE_DIR}/trace.cpp)
