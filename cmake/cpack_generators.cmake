# Read by CPack once per generator, CPACK_GENERATOR being the one at work.

# A package names its maintainer, whom only the packager knows.
if(CPACK_PACKAGE_CONTACT STREQUAL "")
  message(FATAL_ERROR "keysplit: no maintainer to name in the package: configure with "
                      "-DKEYSPLIT_MAINTAINER=\"Name <address>\", or with DEBFULLNAME and "
                      "DEBEMAIL set (cmake --preset default), then run cpack again")
endif()

# The RPM installs only the unnamed component, leaving out the "debian" one
# (files that only Debian's tools read).
if(CPACK_GENERATOR STREQUAL "RPM")
  string(REPLACE ";ALL;" ";Unspecified;" CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_INSTALL_CMAKE_PROJECTS}")
endif()
