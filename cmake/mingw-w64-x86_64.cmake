# Cross-building the Windows x64 module with Debian's mingw-w64:
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HOOKTRACER_MINGW_PREFIX x86_64-w64-mingw32)
# The compilers of the "posix" thread model: GoogleTest needs std::mutex,
# which the "win32" model's library lacks.  The module uses no threads of
# the library, and everything is linked statically.
find_program(HOOKTRACER_MINGW_CXX NAMES ${HOOKTRACER_MINGW_PREFIX}-g++-posix ${HOOKTRACER_MINGW_PREFIX}-g++)
find_program(HOOKTRACER_MINGW_CC NAMES ${HOOKTRACER_MINGW_PREFIX}-gcc-posix ${HOOKTRACER_MINGW_PREFIX}-gcc)
set(CMAKE_C_COMPILER ${HOOKTRACER_MINGW_CC})
set(CMAKE_CXX_COMPILER ${HOOKTRACER_MINGW_CXX})
set(CMAKE_RC_COMPILER ${HOOKTRACER_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${HOOKTRACER_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
