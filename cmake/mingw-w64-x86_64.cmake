# Cross toolchain for 64-bit Windows (x86_64-w64-mingw32). Where Wine is installed, ctest runs
# the test programs under it, each with a console of its own (see run-under-wine).
set(BYTERANGE_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

find_program(BYTERANGE_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(BYTERANGE_WINE64 NAMES wine64)
if(BYTERANGE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-under-wine ${BYTERANGE_WINE64})
endif()
