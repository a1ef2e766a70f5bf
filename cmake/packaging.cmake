# Installation layout and the Debian package.
include(GNUInstallDirs)
install(TARGETS keysplit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
