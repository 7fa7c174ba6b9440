# Installs one pkg-config file (install time; see install.cmake). Installed
# to the system's own prefix, the file names it plainly, so that pkg-config
# can drop the system's include and library directories from its flags; in
# any other prefix the prefix stays relative to the file, so the tree can be
# moved afterwards.
#   ECF_PC_IN      the file with @ECF_PC_PREFIX@ still in it
#   ECF_PC_DIR     its directory under the prefix
#   ECF_PC_UP      the way from that directory up to the prefix
#   ECF_PC_OUT     where to write the finished file before installing it
string(REGEX REPLACE "/+$" "" ecf_prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT ecf_prefix MATCHES "^/usr(/local)?$")
  string(REGEX REPLACE "/+$" "" ecf_up "${ECF_PC_UP}")
  set(ecf_prefix "\${pcfiledir}/${ecf_up}")
endif()
file(READ "${ECF_PC_IN}" ecf_pc)
string(REPLACE "@ECF_PC_PREFIX@" "${ecf_prefix}" ecf_pc "${ecf_pc}")
file(WRITE "${ECF_PC_OUT}" "${ecf_pc}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${ECF_PC_DIR}" TYPE FILE FILES "${ECF_PC_OUT}")
