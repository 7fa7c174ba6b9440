# The print service's sources, for service/CMakeLists.txt (Linux) and for
# service/windows/ (ecfd.exe, a project of its own), so that each list is
# written once, here:
#   ECFD_RECEIPT_SOURCES   the receipt document (no I/O)
#   ECFD_CORE_SOURCES      printers, workers, journal, settling
#   ECFD_DAEMON_SOURCES    the HTTP front, the admin page, detect, main
#   ECFD_POSIX_SOURCES / ECFD_WINDOWS_SOURCES   the platform's child
#                          processes (and the Windows service)
set(ECFD_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ECFD_RECEIPT_SOURCES ${ECFD_SOURCE_DIR}/receipt.cpp)
set(ECFD_CORE_SOURCES
    ${ECFD_SOURCE_DIR}/core.cpp ${ECFD_SOURCE_DIR}/operations.cpp ${ECFD_SOURCE_DIR}/documents.cpp
    ${ECFD_SOURCE_DIR}/corrections.cpp
    ${ECFD_SOURCE_DIR}/journal.cpp
    ${ECFD_SOURCE_DIR}/worker.cpp ${ECFD_SOURCE_DIR}/worker_protocol.cpp
    ${ECFD_SOURCE_DIR}/config.cpp ${ECFD_SOURCE_DIR}/log.cpp)
set(ECFD_DAEMON_SOURCES
    ${ECFD_SOURCE_DIR}/main.cpp ${ECFD_SOURCE_DIR}/http.cpp ${ECFD_SOURCE_DIR}/web.cpp
    ${ECFD_SOURCE_DIR}/detect.cpp)
set(ECFD_POSIX_SOURCES ${ECFD_SOURCE_DIR}/child_posix.cpp)
set(ECFD_WINDOWS_SOURCES ${ECFD_SOURCE_DIR}/child_win.cpp ${ECFD_SOURCE_DIR}/winservice.cpp)
# The child processes alone, for the Windows tests that drive them.
set(ECFD_CHILD_WINDOWS_SOURCES ${ECFD_SOURCE_DIR}/child_win.cpp)
