# Finds the installed interpreters, one per minor version.
#
# HOOKTRACER_PYTHON_ROOT names a folder whose sub-folders are interpreter
# installations (bin/python, include/pythonX.Y*); by default the versions
# folder of `pyenv root`.  Sets, for every version found:
#   HOOKTRACER_PY_<X>_<Y>_EXE      the interpreter executable
#   HOOKTRACER_PY_<X>_<Y>_INCLUDE  its header folder
# and HOOKTRACER_PY_VERSIONS, the list of X.Y found.
#
# Also the distribution's own python3, which keeps the C API in its
# executable rather than in a shared library:
#   HOOKTRACER_SYSTEM_PYTHON          the executable (or not found)
#   HOOKTRACER_SYSTEM_PYTHON_VERSION  its X.Y
#   HOOKTRACER_SYSTEM_PYTHON_INCLUDE  its header folder, when installed

set(HOOKTRACER_SUPPORTED_VERSIONS 2.7 3.6 3.7 3.8 3.9 3.10 3.11 3.12 3.13)
# Versions whose records are measured (the layout probes cover them).
set(HOOKTRACER_MEASURED_VERSIONS ${HOOKTRACER_SUPPORTED_VERSIONS})
# Installed versions the module refuses at import (none measured yet is
# installed here; 3.14 and later would be).
set(HOOKTRACER_REFUSED_VERSIONS)

if(NOT HOOKTRACER_PYTHON_ROOT)
  execute_process(COMMAND pyenv root OUTPUT_VARIABLE _pyenv_root
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND EXISTS "${_pyenv_root}/versions")
    set(HOOKTRACER_PYTHON_ROOT "${_pyenv_root}/versions")
  endif()
endif()
set(HOOKTRACER_PYTHON_ROOT "${HOOKTRACER_PYTHON_ROOT}" CACHE PATH
    "Folder holding one sub-folder per installed interpreter")

set(HOOKTRACER_PY_VERSIONS "")
if(HOOKTRACER_PYTHON_ROOT)
  file(GLOB _installs LIST_DIRECTORIES true "${HOOKTRACER_PYTHON_ROOT}/*")
  list(SORT _installs)
  foreach(_dir ${_installs})
    get_filename_component(_name "${_dir}" NAME)
    if(NOT _name MATCHES "^([0-9]+)\\.([0-9]+)(\\.[0-9]+)?$")
      continue()
    endif()
    set(_x ${CMAKE_MATCH_1})
    set(_y ${CMAKE_MATCH_2})
    set(_exe "${_dir}/bin/python${_x}.${_y}")
    if(NOT EXISTS "${_exe}")
      continue()
    endif()
    file(GLOB _inc LIST_DIRECTORIES true "${_dir}/include/python${_x}.${_y}*")
    list(GET _inc 0 _inc)
    if(NOT EXISTS "${_inc}/Python.h" OR DEFINED HOOKTRACER_PY_${_x}_${_y}_EXE)
      continue()
    endif()
    set(HOOKTRACER_PY_${_x}_${_y}_EXE "${_exe}")
    set(HOOKTRACER_PY_${_x}_${_y}_INCLUDE "${_inc}")
    list(APPEND HOOKTRACER_PY_VERSIONS "${_x}.${_y}")
  endforeach()
endif()
message(STATUS "Interpreters found under '${HOOKTRACER_PYTHON_ROOT}': ${HOOKTRACER_PY_VERSIONS}")

find_program(HOOKTRACER_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(HOOKTRACER_SYSTEM_PYTHON)
  execute_process(
    COMMAND ${HOOKTRACER_SYSTEM_PYTHON} -E -c
      "import sys, sysconfig; sys.stdout.write('%d.%d;%s' % (sys.version_info[0], sys.version_info[1], sysconfig.get_paths()['include']))"
    OUTPUT_VARIABLE _sys_py RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0)
    list(GET _sys_py 0 HOOKTRACER_SYSTEM_PYTHON_VERSION)
    list(GET _sys_py 1 _inc)
    if(EXISTS "${_inc}/Python.h")
      set(HOOKTRACER_SYSTEM_PYTHON_INCLUDE "${_inc}")
    endif()
  endif()
endif()
