# The Windows x64 build inside the normal build: when mingw-w64 is found, the
# same source tree is configured again in ${CMAKE_BINARY_DIR}/win64 with the
# cross toolchain and built as an external project, giving
# win64/hooktracer_x64.pyd and, with testing on, the Windows test programs
# that tests/win runs under Wine.  Its output goes to log files under
# win64-stamp, shown only when a step fails.
#
# Sets for tests/CMakeLists.txt:
#   HOOKTRACER_WIN64_DIR      the sub-build's directory, or empty
#   HOOKTRACER_WIN64_TESTS    1 when the sub-build builds the test programs
#   HOOKTRACER_WIN64_MISSING  why there is no sub-build or no test programs
#   HOOKTRACER_MINGW_OBJDUMP  the cross objdump, for the export check

option(HOOKTRACER_WIN64 "Cross-build the Windows x64 module when mingw-w64 is found" ON)
set(HOOKTRACER_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest sources, built by the Windows sub-build for its tests")

set(HOOKTRACER_WIN64_DIR "")
set(HOOKTRACER_WIN64_TESTS 0)
set(HOOKTRACER_WIN64_MISSING "")
find_program(HOOKTRACER_WIN64_CXX x86_64-w64-mingw32-g++)
find_program(HOOKTRACER_MINGW_OBJDUMP x86_64-w64-mingw32-objdump)

if(NOT HOOKTRACER_WIN64)
  set(HOOKTRACER_WIN64_MISSING "Windows sub-build switched off (HOOKTRACER_WIN64)")
elseif(NOT EXISTS "${HOOKTRACER_WIN64_CXX}" OR NOT EXISTS "${HOOKTRACER_MINGW_OBJDUMP}")
  set(HOOKTRACER_WIN64_MISSING "mingw-w64 not found")
else()
  set(HOOKTRACER_WIN64_DIR ${CMAKE_BINARY_DIR}/win64)
  set(_win_testing OFF)
  if(BUILD_TESTING)
    if(EXISTS ${HOOKTRACER_GTEST_SOURCE_DIR}/CMakeLists.txt)
      set(_win_testing ON)
      set(HOOKTRACER_WIN64_TESTS 1)
    else()
      set(HOOKTRACER_WIN64_MISSING
          "GoogleTest sources not found in '${HOOKTRACER_GTEST_SOURCE_DIR}'")
    endif()
  endif()
  include(ExternalProject)
  # BUILD_ALWAYS hands every build to the sub-build's own dependency check,
  # which does nothing when its sources have not changed; without it edits
  # would not reach the Windows binaries.
  ExternalProject_Add(win64
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${HOOKTRACER_WIN64_DIR}
    PREFIX ${CMAKE_BINARY_DIR}/win64-ep
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
      -DBUILD_TESTING=${_win_testing}
      -DHOOKTRACER_GTEST_SOURCE_DIR=${HOOKTRACER_GTEST_SOURCE_DIR}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    LOG_CONFIGURE ON
    LOG_BUILD ON
    LOG_OUTPUT_ON_FAILURE ON)
endif()
