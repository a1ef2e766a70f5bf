# Read by CPack once per generator, CPACK_GENERATOR being the one at work.
# The RPM installs only the unnamed component, leaving out the "debian" one
# (files that only Debian's tools read).
if(CPACK_GENERATOR STREQUAL "RPM")
  string(REPLACE ";ALL;" ";Unspecified;" CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_INSTALL_CMAKE_PROJECTS}")
endif()
