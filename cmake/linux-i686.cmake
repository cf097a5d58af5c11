# Cross toolchain for 32-bit Linux (i686-linux-gnu) with Debian's cross compiler
# (g++-i686-linux-gnu). The libraries the build links that the cross compiler lacks (libacl,
# libattr and zlib's static archives, GoogleTest) come from i386 -dev packages unpacked into a
# folder, named by BYTERANGE_I386_ROOT; nothing of the build machine's own 64-bit libraries is
# taken.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

find_program(CMAKE_C_COMPILER NAMES i686-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES i686-linux-gnu-g++ REQUIRED)

set(BYTERANGE_I386_ROOT "" CACHE PATH "Unpacked i386 -dev packages (libacl1-dev, libattr1-dev, zlib1g-dev, libgtest-dev, libgmock-dev)")
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu ${BYTERANGE_I386_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# The -dev packages' headers before the build machine's own /usr/include, which the cross
# compiler searches last.
if(BYTERANGE_I386_ROOT)
  set(CMAKE_CXX_FLAGS_INIT "-isystem ${BYTERANGE_I386_ROOT}/usr/include")
endif()
# The programs built here run on this machine, natively or under qemu-i386, with the cross
# compiler's own C and C++ libraries: they name its dynamic loader and library folder.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,--dynamic-linker=/usr/i686-linux-gnu/lib/ld-linux.so.2 -Wl,-rpath,/usr/i686-linux-gnu/lib")
