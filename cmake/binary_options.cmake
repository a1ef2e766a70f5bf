# How the binaries are compiled and linked beyond the warnings: the hardening
# flags Debian builds its packages with, and a fully static keysplit.
# Included before any target is defined, so every target gets the same code
# generation and the tests exercise what is shipped.
include(CheckCXXCompilerFlag)

# What dpkg-buildflags gives a package built with hardening=+all. None of it
# changes what the program does: it turns some memory faults into aborts and
# keeps the relocation tables read-only. Sanitizer builds switch it off, since
# the checked string functions would hide faults from the sanitizer.
option(KEYSPLIT_HARDENING "Compile and link with Debian's hardening flags" ON)

# A keysplit with no shared-library dependencies, for machines where the
# package cannot be installed. Only the tool is linked statically; the test
# programs stay dynamic.
option(KEYSPLIT_STATIC "Link keysplit statically" OFF)

# Position-independent executables, for address space layout randomisation.
# Set by hand rather than through CMake's POSITION_INDEPENDENT_CODE, whose
# -pie would come after, and undo, the static keysplit's -static-pie.
set(KEYSPLIT_PIE_LINK)
set(KEYSPLIT_STATIC_LINK -static)
if(KEYSPLIT_HARDENING)
  add_compile_options(-fPIE)
  set(KEYSPLIT_PIE_LINK -pie)
  set(KEYSPLIT_STATIC_LINK -static-pie)
  # glibc's checked variants need the optimiser, and warn (an error here)
  # without it.
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  add_compile_options(-fstack-protector-strong)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "KEYSPLIT_HAS${flag}" var)
    check_cxx_compiler_flag(${flag} ${var})
    if(${var})
      add_compile_options(${flag})
    endif()
  endforeach()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

if(KEYSPLIT_STATIC)
  # The targets are defined after this file, so the tool is picked by name.
  add_link_options("$<IF:$<STREQUAL:$<TARGET_PROPERTY:NAME>,keysplit>,${KEYSPLIT_STATIC_LINK},${KEYSPLIT_PIE_LINK}>")
else()
  add_link_options(${KEYSPLIT_PIE_LINK})
endif()
