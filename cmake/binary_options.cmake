# How the binaries are compiled and linked beyond the warnings: the hardening
# flags Debian builds its packages with, and fully static programs.
# Included before any target is defined, so every target gets the same code
# generation and the tests exercise what is shipped.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# What dpkg-buildflags gives a package built with hardening=+all. None of it
# changes what the program does: it turns some memory faults into aborts and
# keeps the relocation tables read-only. Sanitizer builds switch it off, since
# the checked string functions would hide faults from the sanitizer.
option(KEYSPLIT_HARDENING "Compile and link with Debian's hardening flags" ON)

# A keysplit with no shared-library dependencies, for machines where the
# package cannot be installed. Only the programs are linked statically (see
# keysplit_link_static below); the test programs stay dynamic.
option(KEYSPLIT_STATIC "Link keysplit and keysplit-tree statically" OFF)

if(KEYSPLIT_HARDENING)
  # Position-independent executables, for address space layout
  # randomisation (and position-independent code in shared objects).
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  check_pie_supported(LANGUAGES CXX)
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

# Links TARGET statically when KEYSPLIT_STATIC is on. -static-pie keeps
# address space layout randomisation. It is given as a link item, which
# comes after CMake's own -pie on the command line and so overrides it.
function(keysplit_link_static target)
  if(NOT KEYSPLIT_STATIC)
    return()
  endif()
  if(KEYSPLIT_HARDENING)
    target_link_libraries(${target} PRIVATE -static-pie)
  else()
    target_link_libraries(${target} PRIVATE -static)
  endif()
endfunction()
