# What the Python module needs to build: a Python 3 interpreter that has numpy (frames are numpy
# arrays), its headers and pybind11; on Debian python3-dev, python3-numpy and pybind11-dev.
# Sets FRAMELENS_PYTHON_TOOLS_FOUND, and FRAMELENS_PYTHON_TOOLS_MISSING to say what is lacking.
# -DPython3_EXECUTABLE=... chooses the interpreter; otherwise it is the first python3 on PATH
# (then /usr/bin/python3) that imports numpy, since a private Python ahead of the system's on
# PATH often lacks the system's packages.
set(FRAMELENS_PYTHON_TOOLS_FOUND OFF)
set(FRAMELENS_PYTHON_TOOLS_MISSING "")
if(FRAMELENS_SANITIZE)
  # An uninstrumented interpreter cannot load a module built with sanitizers.
  set(FRAMELENS_PYTHON_TOOLS_MISSING "a build without FRAMELENS_SANITIZE")
  return()
endif()

if(NOT Python3_EXECUTABLE)
  if(WIN32)
    set(candidate_names python.exe python3.exe)
  else()
    set(candidate_names python3)
  endif()
  set(candidate_dirs $ENV{PATH})
  if(NOT WIN32)
    string(REPLACE ":" ";" candidate_dirs "${candidate_dirs}")
    list(APPEND candidate_dirs /usr/bin)
  endif()
  foreach(dir IN LISTS candidate_dirs)
    foreach(name IN LISTS candidate_names)
      if(Python3_EXECUTABLE OR NOT EXISTS "${dir}/${name}" OR IS_DIRECTORY "${dir}/${name}")
        continue()
      endif()
      execute_process(COMMAND "${dir}/${name}" -c "import numpy" RESULT_VARIABLE has_numpy
                      OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
      if(has_numpy EQUAL 0)
        set(Python3_EXECUTABLE "${dir}/${name}" CACHE FILEPATH
            "The Python 3 interpreter the framelens module is built for")
      endif()
    endforeach()
  endforeach()
endif()

find_package(Python3 3.7 QUIET COMPONENTS Interpreter Development.Module)
if(NOT Python3_FOUND)
  set(FRAMELENS_PYTHON_TOOLS_MISSING "a Python 3 interpreter with its headers (python3-dev)")
  return()
endif()
# pybind11 takes the interpreter found above rather than searching again on its own.
set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 2.6 CONFIG QUIET)
if(NOT pybind11_FOUND)
  set(FRAMELENS_PYTHON_TOOLS_MISSING "pybind11 (pybind11-dev)")
  return()
endif()
set(FRAMELENS_PYTHON_TOOLS_FOUND ON)
