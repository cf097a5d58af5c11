# Cross toolchain for 32-bit Windows (i686-w64-mingw32), the program's own target. Where Wine
# can run 32-bit programs (the wine32 package), ctest runs the test programs under it, each
# with a console of its own (see run-under-wine).
set(BYTERANGE_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# The loader that starts both kinds of program; wine64 alone cannot start 32-bit ones.
find_program(BYTERANGE_WINE NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(BYTERANGE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-under-wine ${BYTERANGE_WINE})
endif()
