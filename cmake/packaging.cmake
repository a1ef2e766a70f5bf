# Installation layout and the Debian and RPM packages.
#
#   cmake --install build --prefix /usr/local   # bin/keysplit, share/man/man1/keysplit.1.gz, ...
#   cd build && cpack -G DEB                     # keysplit_<version>_<arch>.deb
#   cd build && cpack -G RPM                     # keysplit-<version>-1.<arch>.rpm (needs rpmbuild)
include(GNUInstallDirs)
# keysplit-tree goes on PATH beside keysplit: cron lines and Slurm tasks
# call it there.
install(TARGETS keysplit keysplit-tree RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (CPack's) also drops the compiler's version notes, as
# Debian's own packaging does; plain strip keeps them.
if(CMAKE_OBJCOPY)
  foreach(program keysplit keysplit-tree)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR \"objcopy --remove-section=.comment failed: \${status}\")
      endif()
    endif()")
  endforeach()
endif()

# Whoever builds the packages maintains them, and only they can say who
# that is: KEYSPLIT_MAINTAINER, or else DEBFULLNAME and DEBEMAIL as Debian's
# own tools read them, at each configure. Without either, CPack refuses
# (cmake/cpack_generators.cmake) rather than ship a made-up maintainer;
# building and testing need none.
set(KEYSPLIT_MAINTAINER "" CACHE STRING
    "Maintainer named in the packages, as Name <address> (empty: DEBFULLNAME <DEBEMAIL>)")
# Build trees configured before kept a made-up default; it must not ship.
if(KEYSPLIT_MAINTAINER STREQUAL "keysplit authors <keysplit@example.org>")
  set_property(CACHE KEYSPLIT_MAINTAINER PROPERTY VALUE "")
endif()
if(NOT KEYSPLIT_MAINTAINER STREQUAL "")
  set(KEYSPLIT_PACKAGE_MAINTAINER "${KEYSPLIT_MAINTAINER}")
elseif(NOT "$ENV{DEBFULLNAME}" STREQUAL "" AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  set(KEYSPLIT_PACKAGE_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(KEYSPLIT_PACKAGE_MAINTAINER "")
endif()
if(NOT KEYSPLIT_PACKAGE_MAINTAINER STREQUAL ""
   AND NOT KEYSPLIT_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^@<> ]+@[^@<> ]+\\.[^@<> ]+>$")
  message(FATAL_ERROR "The packages' maintainer must read Name <user@host.domain>, "
                      "not '${KEYSPLIT_PACKAGE_MAINTAINER}' (KEYSPLIT_MAINTAINER, or DEBFULLNAME and DEBEMAIL)")
endif()

# Compressed files for the packages: -9 as Debian wants them, -n to keep the
# source's name and time out of the gzip header, so the same text always gives
# the same bytes.
find_program(KEYSPLIT_GZIP gzip)
set(KEYSPLIT_GZIPPED)
# Compresses SOURCE into DIR/<its name>.gz (DIR must not be SOURCE's own).
function(keysplit_gzip source dir)
  get_filename_component(name ${source} NAME)
  add_custom_command(
    OUTPUT ${dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${dir}/${name}
    COMMAND ${KEYSPLIT_GZIP} -9nf ${dir}/${name}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(KEYSPLIT_GZIPPED ${KEYSPLIT_GZIPPED} ${dir}/${name}.gz PARENT_SCOPE)
endfunction()

# The manual pages are installed compressed everywhere, as Debian wants them
# in the package; man finds them either way.
if(NOT KEYSPLIT_GZIP)
  message(WARNING "gzip not found: the manual pages and changelog are installed uncompressed")
endif()
# The programs' pages, and the systemd units' in section 5, where
# systemctl help finds it through their Documentation=.
foreach(page keysplit.1 keysplit-tree.1 keysplit@.service.5)
  string(REGEX REPLACE ".*\\.([0-9])$" "man\\1" section ${page})
  if(KEYSPLIT_GZIP)
    keysplit_gzip(${CMAKE_SOURCE_DIR}/man/${page} ${CMAKE_BINARY_DIR}/man)
    install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/${section})
  else()
    install(FILES ${CMAKE_SOURCE_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section})
  endif()
endforeach()

# The licence in Debian's machine-readable copyright format, made from
# LICENSE so that the two cannot differ: the copyright line, then the
# permission text with its lines indented and blank lines written as " .".
file(READ ${CMAKE_SOURCE_DIR}/LICENSE KEYSPLIT_LICENCE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
if(NOT KEYSPLIT_LICENCE MATCHES "Copyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE holds no 'Copyright (c) ...' line")
endif()
set(KEYSPLIT_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${KEYSPLIT_LICENCE}" "Permission is hereby granted" KEYSPLIT_GRANT_START)
if(KEYSPLIT_GRANT_START LESS 0)
  message(FATAL_ERROR "LICENSE holds no MIT permission text")
endif()
string(SUBSTRING "${KEYSPLIT_LICENCE}" ${KEYSPLIT_GRANT_START} -1 KEYSPLIT_LICENCE_TEXT)
string(STRIP "${KEYSPLIT_LICENCE_TEXT}" KEYSPLIT_LICENCE_TEXT)
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" KEYSPLIT_LICENCE_TEXT "${KEYSPLIT_LICENCE_TEXT}")
string(REPLACE "\n" "\n " KEYSPLIT_LICENCE_TEXT " ${KEYSPLIT_LICENCE_TEXT}")
configure_file(${CMAKE_SOURCE_DIR}/dist/debian/copyright.in ${CMAKE_BINARY_DIR}/debian/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# keysplit is its own upstream, so its changelog is a native package's:
# changelog.gz, signed by the maintainer. Its newest entry must be this
# version, or the package would describe another release.
file(STRINGS ${CMAKE_SOURCE_DIR}/dist/debian/changelog.in KEYSPLIT_CHANGELOG_TOP LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist/debian/changelog.in)
if(NOT KEYSPLIT_CHANGELOG_TOP MATCHES "^keysplit \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "dist/debian/changelog.in: the newest entry is '${KEYSPLIT_CHANGELOG_TOP}'; "
                      "add one for ${PROJECT_VERSION}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/dist/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/text/changelog @ONLY)
if(KEYSPLIT_GZIP)
  keysplit_gzip(${CMAKE_BINARY_DIR}/debian/text/changelog ${CMAKE_BINARY_DIR}/debian)
  install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${CMAKE_BINARY_DIR}/debian/text/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
add_custom_target(keysplit-docs ALL DEPENDS ${KEYSPLIT_GZIPPED})

# Lintian tags that are wrong about this package, each with its reason.
install(FILES ${CMAKE_SOURCE_DIR}/dist/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME keysplit
  COMPONENT debian)

# The bundled example, where Debian keeps examples, so that a user of the
# package can copy it somewhere writable and try the tool on it. Outputs left
# by running it in place must not be shipped.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/example/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  PATTERN "TR_*.txt" EXCLUDE)

# The systemd units are examples, not active units: a run must be the data
# owner's, whom only the operator knows (the drop-in names them), so they are
# copied to /etc/systemd/system by hand.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/dist/systemd/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/systemd)
# The same for the Slurm batch script: sbatch reads it from wherever it is.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/dist/slurm/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/slurm)
# And for the logrotate snippet: installed in /etc/logrotate.d it would
# rotate paths that no machine but the README's has, so it is an example too.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/dist/logrotate/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/logrotate)
# And the alert rules for keysplit-tree's metrics: Prometheus runs on another
# host than the trees, as a rule, and loads only what its own configuration
# names.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/dist/prometheus/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/prometheus)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keysplit)
set(CPACK_PACKAGE_VENDOR "the keysplit authors")
set(CPACK_PACKAGE_CONTACT "${KEYSPLIT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "split record files into one file per key")
# No line of it may start with a dot: Debian reads " ." as a control line.
set(CPACK_PACKAGE_DESCRIPTION
"keysplit is a batch tool for servers. Started in a directory that holds its
configuration file (.env), it reads TXT_DIR from the environment or from that
file and splits every *.TXT file found there: each line goes unchanged (CR LF
becomes LF) to TR_<key>.txt beside its input, where the key is the line's
first ;-separated field.

Output names cannot leave the input's directory, and a run ends with one
timestamped log line on standard output and exit status 0 or 1. The manual
page keysplit(1) describes the configuration syntax, every message, what a
failed run leaves behind, and scheduled runs with cron; keysplit@.service(5)
the example systemd units.

keysplit-tree runs keysplit's work in every working directory below a
directory, several at once, each run a process of its own, with lists of
the directories that failed and succeeded, a log mode for cron and a time
limit per run. Example systemd units (service, timer, drop-in) and a Slurm
job array script, which runs keysplit-tree on a share of the directories in
each task, come with the package.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEYSPLIT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is worked out by dpkg-shlibdeps from the binary itself, so it stays
# right whichever compiler and C++ runtime built it. The architecture is
# left to CPack, which asks dpkg --print-architecture.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# The RPM takes its requirements from rpmbuild's scan of the binary, and
# leaves the directories that the filesystem package owns alone.
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Text")
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_AUTOREQPROV ON)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/share/man/man5)
# Per-generator settings: the RPM leaves out what only Debian reads.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_generators.cmake)
include(CPack)
