# The `ecfd` Debian package (install component ecfd): the daemon, its
# systemd unit, the default configuration (naming no printer), the API
# description it checks receipts against, and its manual page. Included from
# service/CMakeLists.txt once the targets exist; the package's CPack settings
# are in packaging/debian.cmake.
set(ECFD_PKG ${CMAKE_SOURCE_DIR}/packaging/ecfd)

# The daemon itself is installed by service/CMakeLists.txt (component ecfd).
# The receipt checks read the models' field widths from here at start-up
# (the packaged configuration names it: the same files under
# share/ecf-drivers/api belong to ecf-drivers-dev).
file(GLOB ecfd_api_json ${CMAKE_SOURCE_DIR}/api/*.json)
install(FILES ${ecfd_api_json} DESTINATION ${CMAKE_INSTALL_DATADIR}/ecfd/api COMPONENT ecfd)
install(FILES ${CMAKE_SOURCE_DIR}/service/openapi.yaml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ecfd COMPONENT ecfd)
# For web POS developers: the browser client and its example page (ecfd
# serves ecfd.js itself too, at /web/ecfd.js).
install(FILES ${CMAKE_SOURCE_DIR}/service/web/ecfd.js
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ecfd/web COMPONENT ecfd)
install(FILES ${CMAKE_SOURCE_DIR}/service/web/example/pos.html
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ecfd/web/example COMPONENT ecfd)
# System paths: only in the package (a `cmake --install` into a prefix of
# one's own leaves /etc and the unit directory alone).
install(FILES ${ECFD_PKG}/ecfd.conf DESTINATION /etc/ecfd COMPONENT ecfd EXCLUDE_FROM_ALL)
install(FILES ${ECFD_PKG}/ecfd.service DESTINATION /lib/systemd/system COMPONENT ecfd
  EXCLUDE_FROM_ALL)

# The manual page, section 8: from `ecfd --help` and `--version` with the
# sections of packaging/man/ecfd.h2m (the stable flags, files, examples).
find_program(ECF_HELP2MAN help2man)
find_program(ECF_GZIP gzip)
if(TARGET ecfd AND ECF_HELP2MAN AND ECF_GZIP)
  set(ecfd_man ${CMAKE_BINARY_DIR}/packaging/man/ecfd.8)
  add_custom_command(OUTPUT ${ecfd_man}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
    COMMAND ${ECF_HELP2MAN} --no-info --no-discard-stderr --section=8
            --include=${CMAKE_SOURCE_DIR}/packaging/man/ecfd.h2m --output=${ecfd_man}
            "${CMAKE_SOURCE_DIR}/packaging/man/help.sh $<TARGET_FILE:ecfd>"
    COMMAND ${ECF_GZIP} -9nf ${ecfd_man}
    DEPENDS ecfd ${CMAKE_SOURCE_DIR}/packaging/man/ecfd.h2m
            ${CMAKE_SOURCE_DIR}/packaging/man/help.sh
    COMMENT "Manual page ecfd.8"
    VERBATIM)
  add_custom_target(ecfd_man ALL DEPENDS ${ecfd_man}.gz)
  install(FILES ${ecfd_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT ecfd)
elseif(TARGET ecfd)
  message(WARNING "help2man or gzip not found: no manual page for ecfd")
endif()
