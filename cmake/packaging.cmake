# Installation layout and the Debian package.
#
#   cmake --install build --prefix /usr/local   # bin/keysplit, share/man/man1/keysplit.1.gz
#   cd build && cpack -G DEB                     # keysplit_<version>_<arch>.deb
include(GNUInstallDirs)
install(TARGETS keysplit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The page is installed compressed everywhere, as Debian wants it in the
# package; man finds it either way. -n keeps the source's name and time out of
# the gzip header, so the same page always gives the same bytes.
set(KEYSPLIT_MAN_PAGE ${CMAKE_SOURCE_DIR}/man/keysplit.1)
find_program(KEYSPLIT_GZIP gzip)
if(KEYSPLIT_GZIP)
  set(KEYSPLIT_MAN_GZ ${CMAKE_BINARY_DIR}/man/keysplit.1.gz)
  add_custom_command(
    OUTPUT ${KEYSPLIT_MAN_GZ}
    COMMAND ${CMAKE_COMMAND} -E copy ${KEYSPLIT_MAN_PAGE} ${CMAKE_BINARY_DIR}/man/keysplit.1
    COMMAND ${KEYSPLIT_GZIP} -9nf ${CMAKE_BINARY_DIR}/man/keysplit.1
    DEPENDS ${KEYSPLIT_MAN_PAGE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(keysplit-man ALL DEPENDS ${KEYSPLIT_MAN_GZ})
  install(FILES ${KEYSPLIT_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "gzip not found: the manual page is installed uncompressed")
  install(FILES ${KEYSPLIT_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The bundled example, where Debian keeps examples, so that a user of the
# package can copy it somewhere writable and try the tool on it. Outputs left
# by running it in place must not be shipped.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/example/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  PATTERN "TR_*.txt" EXCLUDE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keysplit)
set(CPACK_PACKAGE_VENDOR "keysplit developers")
set(CPACK_PACKAGE_CONTACT "keysplit developers <keysplit@localhost>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "split record files into one file per key")
set(CPACK_PACKAGE_DESCRIPTION
"keysplit is a batch tool for servers. Started in a directory that holds a
.env file, it reads TXT_DIR from the environment or from that file and splits
every *.TXT file found there: each line goes unchanged (CR LF becomes LF) to
TR_<key>.txt beside its input, where the key is the line's first ;-separated
field.

Output names cannot leave the input's directory, and a run ends with one
timestamped log line on standard output and exit status 0 or 1. The manual
page keysplit(1) describes the configuration syntax, every message, and what
a failed run leaves behind.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is worked out by dpkg-shlibdeps from the binary itself, so it stays
# right whichever compiler and C++ runtime built it. The architecture is
# left to CPack, which asks dpkg --print-architecture.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(KEYSPLIT_BUILD_TESTS)
  add_test(NAME package
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/package_test.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${CMAKE_CPACK_COMMAND} $<TARGET_FILE:keysplit>)
  # 77: a prerequisite (dpkg-deb, dpkg-shlibdeps, file) is missing here.
  set_tests_properties(package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
