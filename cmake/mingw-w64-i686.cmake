# Cross toolchain for 32-bit Windows (i686-w64-mingw32), the program's own target. These
# machines cannot run 32-bit Windows code, so no test runner is set.
set(BYTERANGE_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
