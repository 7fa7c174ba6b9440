# Debian packages (cpack -G DEB, see scripts/release.sh): one per install
# component. Dependencies come from the binaries (dpkg-shlibdeps); the
# runtime packages carry shlibs files and the ldconfig trigger.
set(CPACK_PACKAGE_NAME ecf-drivers)
set(CPACK_PACKAGE_VENDOR "ecf-drivers project")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ecf-drivers maintainers <ecf-drivers@example.org>")
# Each package's description starts with its own summary line. CPack puts
# the project's summary before every component description unless that
# summary is CPack's own default text, hence the default here.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(ECF_DEB_COMPONENTS fiskal32 ecfif32 dev tools)
if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/python/ecfdriver)
  list(APPEND ECF_DEB_COMPONENTS python)
endif()
set(CPACK_COMPONENTS_ALL ${ECF_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(so ${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_FISKAL32_PACKAGE_NAME libfiskal32-${so})
set(CPACK_DEBIAN_ECFIF32_PACKAGE_NAME libecfif32-${so})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ecf-drivers-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ecf-drivers-tools)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-ecfdriver)
set(CPACK_DEBIAN_FISKAL32_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ECFIF32_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_DEV_DEPENDS fiskal32 ecfif32)
# The runtime packages run ldconfig by trigger; their own postinst and postrm
# keep CPack from writing scripts that call it directly.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
foreach(c FISKAL32 ECFIF32)
  set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/triggers
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
endforeach()
# ecf loads the libraries with dlopen: shlibdeps cannot see them.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libfiskal32-${so} (= ${PROJECT_VERSION}-1), libecfif32-${so} (= ${PROJECT_VERSION}-1)")
# The Python module loads them with ctypes, by SONAME.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, libfiskal32-${so} (= ${PROJECT_VERSION}-1), libecfif32-${so} (= ${PROJECT_VERSION}-1)")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/python3-ecfdriver/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/python3-ecfdriver/prerm)

# Long descriptions as plain lines, paragraphs apart by an empty line:
# CPack indents them and marks the empty lines as the control file wants.
set(common "Every call of the flat C API (IniciaImpressora, VendaItem, Pagamento,
LeituraMemFiscal, ...) becomes one command frame on the serial line and
returns the printer's status byte or a result code.")
set(CPACK_COMPONENT_FISKAL32_DESCRIPTION "fiscal printer driver for the first ECF-IF model
${common} This package holds the
shared library for the first printer model: sales, readings, bank cheques
printed from a layout file and fiscal form layouts.")
set(CPACK_COMPONENT_ECFIF32_DESCRIPTION "fiscal printer driver for the second ECF-IF model
${common} This package holds the
shared library for the second printer model, whose fiscal memory reading
can capture the printer's report into a text file.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "development files and bindings for the ECF-IF fiscal printer drivers
Headers, pkg-config files and CMake packages (find_package(fiskal32) and
find_package(ecfif32)) for building programs against libfiskal32 and
libecfif32, and the documentation (the cheque layout and fiscal form
files among it).

Under /usr/share/ecf-drivers: the language bindings of both libraries
(Pascal units for Free Pascal and Lazarus, Python, C# for .NET and Mono,
Java over JNA, Visual Basic declarations) and the machine-readable
description of every export that they are generated from.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line driver and emulator for ECF-IF fiscal printers
ecf calls any export of libfiskal32 or libecfif32 from the shell or from a
batch file; ecfemu emulates either printer model on a pseudo-terminal, so
that a point-of-sale application can be tried without a printer.")
if(TARGET ecfspy)
  string(APPEND CPACK_COMPONENT_TOOLS_DESCRIPTION "
ecfspy sits between an application and its printer and shows their
traffic decoded, frame by frame.")
endif()
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python binding of the ECF-IF fiscal printer drivers
The ecfdriver module (classes Fiskal32 and Ecfif32) calls every export of
libfiskal32 and libecfif32 under its own name and checks each argument
against its field on the serial line before anything is sent.")

# ecfd, the print service (when it is built): its binary, unit and default
# configuration (a conffile), and the scripts that make its system user.
if(ECFD_ENABLED AND EXISTS ${CMAKE_SOURCE_DIR}/service/CMakeLists.txt)
  list(APPEND ECF_DEB_COMPONENTS ecfd)
  list(APPEND CPACK_COMPONENTS_ALL ecfd)
  set(CPACK_DEBIAN_ECFD_PACKAGE_NAME ecfd)
  set(CPACK_DEBIAN_ECFD_PACKAGE_SECTION net)
  # The workers load the libraries with dlopen: shlibdeps cannot see them.
  set(CPACK_DEBIAN_ECFD_PACKAGE_DEPENDS
    "libfiskal32-${so} (= ${PROJECT_VERSION}-1), libecfif32-${so} (= ${PROJECT_VERSION}-1), adduser")
  set(CPACK_DEBIAN_ECFD_PACKAGE_SUGGESTS "ecf-drivers-tools")
  set(CPACK_DEBIAN_ECFD_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/ecfd/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/ecfd/postinst ${CMAKE_SOURCE_DIR}/packaging/ecfd/prerm
    ${CMAKE_SOURCE_DIR}/packaging/ecfd/postrm)
  set(CPACK_COMPONENT_ECFD_DESCRIPTION "print service for ECF-IF fiscal printers over HTTP/JSON
ecfd owns the fiscal printers of one machine and serves them over HTTP:
one whole receipt per request, checked before anything reaches the
printer, and printed exactly once under the client's Idempotency-Key;
uncertain outcomes are settled from the printer's registers. Runs as a
systemd service of its own user; listens on loopback by default and
names no printer until configured in /etc/ecfd/ecfd.conf.")
endif()

# Each package's own copyright and changelog (only in package builds).
# The release date of this version (the changelog entry).
set(when "Sun, 13 Dec 2026 00:00:00 +0000")
foreach(c ${ECF_DEB_COMPONENTS})
  string(TOUPPER ${c} C)
  set(pkg ${CPACK_DEBIAN_${C}_PACKAGE_NAME})
  set(ECF_PKG ${pkg})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in
    ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian.gz
    COMMAND ${ECF_GZIP} -9nkf ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian VERBATIM)
  add_custom_target(${c}_deb_changelog ALL
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian.gz)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
    ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${c} EXCLUDE_FROM_ALL)
endforeach()

# The HTML reference, registered with doc-base (packages only: the paths are
# those of the package).
if(ECF_REFERENCE_HTML)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/doc-base.in
    ${CMAKE_BINARY_DIR}/packaging/ecf-drivers-reference @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/ecf-drivers-reference
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc-base COMPONENT dev EXCLUDE_FROM_ALL)
endif()

include(CPack)
