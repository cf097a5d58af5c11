# Packages made by CPack from the build and its install rules, all with the version of
# project(): on Linux a .deb and a .tar.gz, on Windows a .zip. Each program in a package is
# stripped. The Windows zip holds the 32-bit and the 64-bit program: the 64-bit build takes
# the other build's program in through BYTERANGE_WINDOWS_PACKAGE_WITH.

if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(CPACK_PACKAGE_NAME byterange)
set(CPACK_PACKAGE_VENDOR "the byterange developers")
set(CPACK_PACKAGE_CONTACT "byterange developers <dev@byterange.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "edit files by byte ranges")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(BYTERANGE_WINDOWS_PACKAGE_WITH "" CACHE PATH
      "Another Windows build folder whose program goes into the same zip")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME byterange-${PROJECT_VERSION}-windows)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};byterange;ALL;/")
  if(BYTERANGE_WINDOWS_PACKAGE_WITH)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${BYTERANGE_WINDOWS_PACKAGE_WITH};byterange;ALL;/")
  endif()
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_FILE_NAME byterange-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://byterange.invalid/")
# dpkg-shlibdeps finds the one library the program needs, glibc, with its lowest version;
# package_tools.cmake stops cpack where it or file is missing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_tools.cmake)
# CPack puts the summary above this and indents each line; an empty line becomes " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
byterange cuts byte ranges out of a file into a new one (copy) and writes
ranges of one file into another at given offsets (patch). Positions are
decimal or hexadecimal after a dollar sign; several ranges go in one call.

It says what it did line by line on standard output and ends with an exit
status that scripts can rely on. A file it replaces is replaced by a
complete new file that keeps its owner, mode and attributes, and a failed
run leaves every file as it was.]=])
include(CPack)
