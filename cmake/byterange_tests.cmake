# Decides whether the tests are built. The program needs only a compiler and CMake; the tests
# need GoogleTest, so BYTERANGE_TESTS=AUTO builds them when it is found and says so in one line
# when it is not, while ON turns its absence into an error that names the missing packages.
# Sets BYTERANGE_BUILD_TESTS.

string(TOUPPER "${BYTERANGE_TESTS}" byterange_tests_choice)
if(byterange_tests_choice STREQUAL "AUTO")
  set(byterange_tests_required FALSE)
elseif(BYTERANGE_TESTS)
  set(byterange_tests_required TRUE)
else()
  set(BYTERANGE_BUILD_TESTS FALSE)
  return()
endif()

if(WIN32)
  # No Windows build of GoogleTest is packaged: the tests compile it from its sources.
  set(BYTERANGE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
      "GoogleTest's sources, built with the cross compiler")
  if(EXISTS "${BYTERANGE_GOOGLETEST_SOURCE}/CMakeLists.txt")
    set(BYTERANGE_BUILD_TESTS TRUE)
  else()
    set(BYTERANGE_BUILD_TESTS FALSE)
    set(byterange_tests_missing "GoogleTest's sources in ${BYTERANGE_GOOGLETEST_SOURCE}")
    set(byterange_tests_hint "Debian: apt-get install googletest, or -DBYTERANGE_GOOGLETEST_SOURCE=DIR")
  endif()
else()
  find_package(GTest QUIET)
  if(TARGET GTest::gtest AND TARGET GTest::gtest_main AND TARGET GTest::gmock)
    set(BYTERANGE_BUILD_TESTS TRUE)
  else()
    set(BYTERANGE_BUILD_TESTS FALSE)
    set(byterange_tests_missing "GoogleTest (with GoogleMock)")
    set(byterange_tests_hint "Debian: apt-get install libgtest-dev libgmock-dev")
  endif()
endif()

if(NOT BYTERANGE_BUILD_TESTS)
  if(byterange_tests_required)
    message(FATAL_ERROR "BYTERANGE_TESTS is ON, but ${byterange_tests_missing} was not found "
      "(${byterange_tests_hint}). To build the program alone, leave BYTERANGE_TESTS at AUTO or "
      "set it OFF.")
  endif()
  message(STATUS "Tests not built: ${byterange_tests_missing} was not found (${byterange_tests_hint})")
endif()
