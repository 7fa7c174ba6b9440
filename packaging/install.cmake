# What `cmake --install` puts in place, and the packages made from it.
#
# Linux (components, one per Debian package):
#   fiskal32, ecfif32   lib/libX.so.1 and libX.so.1.N.N (lib/<multiarch>/
#                       when configured for the prefix /usr)
#   dev                 headers, libX.so links, .pc files, CMake packages,
#                       docs, Pascal units and other bindings under share/
#   tools               ecf, ecfemu (ecfspy when built) and their man pages
#   python              the Python module in lib/python3/dist-packages
#                       (packages only)
# Windows (the SDK zip of scripts/release.sh): bin/ DLLs, lib/mingw/ and
# lib/msvc/ import libraries, include/, the language bindings and the API
# description under bindings/, docs/.
# Every path is relative to the prefix: the tree can be moved.

set(ECF_SHARE ${CMAKE_INSTALL_DATADIR}/ecf-drivers)
set(ECF_DOC ${CMAKE_INSTALL_DATADIR}/doc/ecf-drivers)
set(ECF_LIBS fiskal32 ecfif32)
# Language bindings: each of these folders that exists goes along.
set(ECF_BINDINGS pascal python dotnet java vb)

# Files of a binding folder that a build or an editor leaves behind.
set(ECF_BINDING_EXCLUDES
  PATTERN ".gitignore" EXCLUDE PATTERN "out" EXCLUDE PATTERN "build" EXCLUDE
  PATTERN "bin" EXCLUDE PATTERN "obj" EXCLUDE PATTERN "__pycache__" EXCLUDE
  PATTERN "*.egg-info" EXCLUDE PATTERN "*.pyc" EXCLUDE PATTERN "*.ppu" EXCLUDE
  PATTERN "*.o" EXCLUDE PATTERN "*.class" EXCLUDE PATTERN "target" EXCLUDE)

# ecf_install_docs(DEST [LISTED_ONLY] [COMPONENT c] DOCS_DIR dir README file MAP map...):
# the README, CHANGELOG.md and docs/*.md (a glob) as installed under DEST
# (docs/*.md into DEST/dir), laid out by packaging/docs.py: each link to a
# local file points where that file is installed, and the Markdown files they
# link to go along. Without Python, the files as they are.
find_package(Python3 COMPONENTS Interpreter QUIET)
file(GLOB ECF_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
function(ecf_install_docs dest)
  cmake_parse_arguments(PARSE_ARGV 1 arg "LISTED_ONLY" "COMPONENT;DOCS_DIR;README" "MAP")
  set(component "")
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  add_custom_target(ecf_docs)
  if(NOT Python3_Interpreter_FOUND)
    install(FILES ${ECF_DOCS} DESTINATION ${dest}/${arg_DOCS_DIR} ${component})
    install(FILES ${CMAKE_SOURCE_DIR}/${arg_README} DESTINATION ${dest} RENAME README.md ${component})
    install(FILES ${CMAKE_SOURCE_DIR}/CHANGELOG.md DESTINATION ${dest} ${component})
    return()
  endif()
  file(GLOB md CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*.md ${CMAKE_SOURCE_DIR}/*/*.md
    ${CMAKE_SOURCE_DIR}/*/*/*.md)
  list(FILTER md EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/build/")
  set(roots ${arg_README} CHANGELOG.md)
  foreach(d ${ECF_DOCS})
    file(RELATIVE_PATH d ${CMAKE_SOURCE_DIR} ${d})
    list(APPEND roots ${d})
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/packaging/doc)
  set(listed_only "")
  if(arg_LISTED_ONLY)
    set(listed_only --listed-only)
  endif()
  add_custom_command(OUTPUT ${out}.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${out}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/docs.py ${listed_only}
            ${CMAKE_SOURCE_DIR} ${out}
            ${roots} -- ${arg_README}=README.md docs/=${arg_DOCS_DIR}/ ${arg_MAP}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}.stamp
    DEPENDS ${md} ${CMAKE_SOURCE_DIR}/packaging/docs.py
    COMMENT "Documentation as installed" VERBATIM)
  add_custom_target(ecf_docs_files ALL DEPENDS ${out}.stamp)
  add_dependencies(ecf_docs ecf_docs_files)
  install(DIRECTORY ${out}/ DESTINATION ${dest} ${component})
endfunction()

# The HTML reference of the headers, from the project's Doxyfile (doxygen
# warnings are errors): into the documentation of the -dev package and the
# SDK. Built with the target release_files, not with every build (the test
# release_headers_reference holds the headers to it there); AUTO offers the
# target when doxygen is there, ON requires it.
set(ECF_REFERENCE AUTO CACHE STRING "Build the HTML reference of the headers: ON, OFF or AUTO")
set(ECF_REFERENCE_HTML "")
if(ECF_REFERENCE AND EXISTS ${CMAKE_SOURCE_DIR}/Doxyfile)
  if(ECF_REFERENCE STREQUAL AUTO)
    find_program(ECF_DOXYGEN doxygen)
  else()
    find_program(ECF_DOXYGEN doxygen REQUIRED)
  endif()
  if(ECF_DOXYGEN)
    set(ref ${CMAKE_BINARY_DIR}/reference)
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/*.h)
    add_custom_command(OUTPUT ${ref}.stamp
      COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/reference.sh ${ECF_DOXYGEN} ${ref}
      COMMAND ${CMAKE_COMMAND} -E touch ${ref}.stamp
      DEPENDS ${CMAKE_SOURCE_DIR}/Doxyfile ${headers} ${CMAKE_SOURCE_DIR}/packaging/reference.sh
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      COMMENT "HTML reference of the headers (doxygen)" VERBATIM)
    add_custom_target(reference DEPENDS ${ref}.stamp)
    set(ECF_REFERENCE_HTML ${ref}/html)
  else()
    message(STATUS "doxygen not found: no HTML reference of the headers")
  endif()
endif()
# Everything shipped besides the binaries, for builds of chosen targets.
add_custom_target(release_files)
add_dependencies(release_files ecf_docs)
if(TARGET reference)
  add_dependencies(release_files reference)
endif()

if(WIN32)
  foreach(lib ${ECF_LIBS})
    install(TARGETS ${lib} RUNTIME DESTINATION bin ARCHIVE DESTINATION lib/mingw)
    get_property(msvc_lib TARGET ${lib} PROPERTY ECF_MSVC_IMPORT_LIB)
    if(msvc_lib)
      install(FILES ${msvc_lib} DESTINATION lib/msvc)
    endif()
    install(FILES ${CMAKE_SOURCE_DIR}/include/${lib}.h DESTINATION include)
  endforeach()
  # The print service, beside the DLLs it loads.
  if(ECFD_EXE)
    install(PROGRAMS ${ECFD_EXE} DESTINATION bin)
    install(FILES ${CMAKE_SOURCE_DIR}/service/openapi.yaml DESTINATION ecfd)
    install(FILES ${CMAKE_SOURCE_DIR}/service/web/ecfd.js DESTINATION ecfd/web)
    install(FILES ${CMAKE_SOURCE_DIR}/service/web/example/pos.html DESTINATION ecfd/web/example)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/windows/THIRD-PARTY.txt DESTINATION ecfd)
    install(FILES ${ECF_THIRDPARTY_DIR}/httplib/LICENSE DESTINATION ecfd
            RENAME cpp-httplib-LICENSE.txt)
  endif()
  foreach(b ${ECF_BINDINGS})
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/${b})
      install(DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/${b}/ DESTINATION bindings/${b} ${ECF_BINDING_EXCLUDES})
    endif()
  endforeach()
  file(GLOB bindings_md ${CMAKE_SOURCE_DIR}/bindings/*.md)
  install(FILES ${bindings_md} DESTINATION bindings)
  if(EXISTS ${CMAKE_SOURCE_DIR}/api)
    file(GLOB api_json ${CMAKE_SOURCE_DIR}/api/*.json)
    install(FILES ${api_json} DESTINATION bindings/api)
  endif()
  # The .def files that the headers point to (exports and their ordinals).
  foreach(lib ${ECF_LIBS})
    install(FILES ${CMAKE_SOURCE_DIR}/${lib}/${lib}.def DESTINATION lib)
  endforeach()
  if(ECF_REFERENCE_HTML)
    install(DIRECTORY ${ECF_REFERENCE_HTML}/ DESTINATION docs/reference OPTIONAL)
  endif()
  # The integrator's README stands for the project's; the developers' pages
  # (building, contributing, tests) stay out of the SDK.
  ecf_install_docs(. LISTED_ONLY DOCS_DIR docs README packaging/windows/README.md
    MAP README.md=@README.md bindings/=bindings/ api/=bindings/api/ include/=include/
        fiskal32/fiskal32.def=lib/fiskal32.def ecfif32/ecfif32.def=lib/ecfif32.def)
  return()
endif()

include(CMakePackageConfigHelpers)
set(ECF_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake)
# The .pc files find the prefix from where they lie.
file(RELATIVE_PATH ECF_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)

foreach(lib ${ECF_LIBS})
  install(TARGETS ${lib} EXPORT ${lib}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${lib} NAMELINK_COMPONENT dev)
  install(FILES ${CMAKE_SOURCE_DIR}/include/${lib}.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
  install(EXPORT ${lib}Targets NAMESPACE ${lib}::
    DESTINATION ${ECF_CMAKEDIR}/${lib} COMPONENT dev)
  set(ECF_LIB ${lib})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/Config.cmake.in
    ${CMAKE_BINARY_DIR}/packaging/${lib}Config.cmake @ONLY)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/${lib}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${lib}Config.cmake
    ${CMAKE_BINARY_DIR}/packaging/${lib}ConfigVersion.cmake
    DESTINATION ${ECF_CMAKEDIR}/${lib} COMPONENT dev)
  # The prefix line is written at install time, when the prefix is known.
  set(ECF_PC_PREFIX "@ECF_PC_PREFIX@")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/lib.pc.in ${CMAKE_BINARY_DIR}/packaging/${lib}.pc.in
    @ONLY)
  install(CODE "set(ECF_PC_IN \"${CMAKE_BINARY_DIR}/packaging/${lib}.pc.in\")
    set(ECF_PC_OUT \"${CMAKE_BINARY_DIR}/packaging/install/${lib}.pc\")
    set(ECF_PC_DIR \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
    set(ECF_PC_UP \"${ECF_PC_TO_PREFIX}\")" COMPONENT dev)
  install(SCRIPT ${CMAKE_SOURCE_DIR}/packaging/pc-install.cmake COMPONENT dev)
endforeach()

foreach(b ${ECF_BINDINGS})
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/${b})
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/${b}/ DESTINATION ${ECF_SHARE}/${b} COMPONENT dev
      ${ECF_BINDING_EXCLUDES})
  endif()
endforeach()
file(GLOB bindings_md ${CMAKE_SOURCE_DIR}/bindings/*.md)
install(FILES ${bindings_md} DESTINATION ${ECF_SHARE} COMPONENT dev)
# The description of every export that the bindings are generated from.
if(EXISTS ${CMAKE_SOURCE_DIR}/api)
  file(GLOB api_json ${CMAKE_SOURCE_DIR}/api/*.json)
  install(FILES ${api_json} DESTINATION ${ECF_SHARE}/api COMPONENT dev)
endif()
# python3-ecfdriver (packages only): the Python module where Debian's python3
# looks, with the metadata that pip and importlib.metadata read.
if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/python/ecfdriver)
  set(ECF_PYTHON_DIR lib/python3/dist-packages)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/python/ecfdriver DESTINATION ${ECF_PYTHON_DIR}
    COMPONENT python EXCLUDE_FROM_ALL ${ECF_BINDING_EXCLUDES})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/python/METADATA.in
    ${CMAKE_BINARY_DIR}/packaging/python/METADATA @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/python/METADATA
    DESTINATION ${ECF_PYTHON_DIR}/ecfdriver-${PROJECT_VERSION}.dist-info
    COMPONENT python EXCLUDE_FROM_ALL)
endif()
# docs/*.md beside the README (share/doc/ecf-drivers/); the bindings, the
# API description and the headers where they are installed.
if(ECF_REFERENCE_HTML)
  install(DIRECTORY ${ECF_REFERENCE_HTML}/ DESTINATION ${ECF_DOC}/reference COMPONENT dev OPTIONAL)
endif()
ecf_install_docs(${ECF_DOC} COMPONENT dev DOCS_DIR . README README.md
  MAP docs/README.md=index.md bindings/=../../ecf-drivers/ api/=../../ecf-drivers/api/ include/=../../../include/)

# The tools, and a manual page for each from its --help and --version (with
# the sections of packaging/man/<tool>.h2m).
find_program(ECF_HELP2MAN help2man)
find_program(ECF_GZIP gzip)
foreach(tool ecf ecfemu ecfspy)
  if(NOT TARGET ${tool})
    continue()
  endif()
  install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  if(NOT ECF_HELP2MAN OR NOT ECF_GZIP)
    message(WARNING "help2man or gzip not found: no manual page for ${tool}")
    continue()
  endif()
  set(h2m ${CMAKE_SOURCE_DIR}/packaging/man/${tool}.h2m)
  set(include_opt "")
  set(name_opt "")
  if(EXISTS ${h2m})
    set(include_opt --include=${h2m})
  else()
    set(name_opt --name=${tool})
  endif()
  set(man ${CMAKE_BINARY_DIR}/packaging/man/${tool}.1)
  add_custom_command(OUTPUT ${man}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
    COMMAND ${ECF_HELP2MAN} --no-info --no-discard-stderr ${include_opt} ${name_opt}
            --output=${man} "${CMAKE_SOURCE_DIR}/packaging/man/help.sh $<TARGET_FILE:${tool}>"
    COMMAND ${ECF_GZIP} -9nf ${man}
    DEPENDS ${tool} ${h2m} ${CMAKE_SOURCE_DIR}/packaging/man/help.sh
    COMMENT "Manual page ${tool}.1"
    VERBATIM)
  add_custom_target(${tool}_man ALL DEPENDS ${man}.gz)
  install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endforeach()

include(${CMAKE_SOURCE_DIR}/packaging/debian.cmake)
