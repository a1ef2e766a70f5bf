# Read by CTest with the list of tests, before any test runs (file(GENERATE)
# in tests/CMakeLists.txt fills in the program): where the test programs
# cannot run their tests at all, the run ends here with their one line that
# says why and how to mend it (tests/support/test_main.cpp), rather than with every
# test failing on it.
set(keysplit_check_program "$<TARGET_FILE:buffer_arena_test>")
# Not built yet: CTest says so of each of its tests.
if(EXISTS "${keysplit_check_program}")
  execute_process(COMMAND "${keysplit_check_program}" --check-environment
    RESULT_VARIABLE keysplit_check_status
    ERROR_VARIABLE keysplit_check_line ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT keysplit_check_status EQUAL 0)
    if(keysplit_check_line STREQUAL "")
      set(keysplit_check_line
          "${keysplit_check_program} --check-environment ended with ${keysplit_check_status}")
    endif()
    # The leading space keeps CMake from wrapping the line.
    message(FATAL_ERROR " ${keysplit_check_line}")
  endif()
endif()
