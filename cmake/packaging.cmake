# Debian packages made by `cpack -G DEB` from the install components:
#   libframelens<MAJOR>  (runtime)      the shared library
#   libframelens-dev     (development)  headers, CMake package, framelens.pc, the .so link
#   framelens-tools      (tools)        the framelens program and its systemd unit
#   python3-framelens    (python)       the Python module and its type stubs, when it is built
# Dependencies on other libraries are computed from the binaries by dpkg-shlibdeps.
set(FRAMELENS_DEBIAN_RELEASE 1)
set(FRAMELENS_DEBIAN_VERSION ${PROJECT_VERSION}-${FRAMELENS_DEBIAN_RELEASE})
set(FRAMELENS_RUNTIME_PACKAGE libframelens${PROJECT_VERSION_MAJOR})

set(CPACK_PACKAGE_NAME framelens)
set(CPACK_PACKAGE_VENDOR "framelens developers")
set(CPACK_PACKAGE_CONTACT "${FRAMELENS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
if(TARGET framelens_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FRAMELENS_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FRAMELENS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Descriptions: the first line is the synopsis; CPack indents the rest and turns empty lines
# into the " ." paragraph breaks of a control file.
set(FRAMELENS_DEBIAN_ABOUT "framelens analyses camera frames for a host video application: objects
with a YOLOv4 darknet network (with optional optical-flow tracking), faces
with an SCRFD model (with optional Kalman tracking) and parking-lot vehicles
with a YOLOv6 ONNX model, all through OpenCV's dnn module.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${FRAMELENS_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "camera-frame analysis library
${FRAMELENS_DEBIAN_ABOUT}

This package holds the shared library.")
# The dynamic linker cache is refreshed through dpkg's ldconfig trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libframelens-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${FRAMELENS_RUNTIME_PACKAGE} (= ${FRAMELENS_DEBIAN_VERSION}), libopencv-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "camera-frame analysis library (development files)
${FRAMELENS_DEBIAN_ABOUT}

This package holds the headers, the CMake package for find_package(framelens)
and framelens.pc for pkg-config.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME framelens-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
# The program loads the library at run time, so dpkg-shlibdeps cannot see that it needs it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${FRAMELENS_RUNTIME_PACKAGE} (= ${FRAMELENS_DEBIAN_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "camera-frame analysis program
${FRAMELENS_DEBIAN_ABOUT}

This package holds the framelens program, which runs the library on videos,
streams, capture devices and images and writes its results as JSON lines.")

# The module is built for one Python version (its file name carries the ABI tag), and loads the
# library at run time, so dpkg-shlibdeps cannot see that it needs it.
if(TARGET framelens_python)
  get_property(python_version GLOBAL PROPERTY FRAMELENS_PYTHON_VERSION)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" python_version "${python_version}")
  math(EXPR python_next_minor "${CMAKE_MATCH_2} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-framelens)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "${FRAMELENS_RUNTIME_PACKAGE} (= ${FRAMELENS_DEBIAN_VERSION}), python3-numpy, python3 (>= ${python_version}), python3 (<< ${CMAKE_MATCH_1}.${python_next_minor})")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "camera-frame analysis library (Python 3 module)
${FRAMELENS_DEBIAN_ABOUT}

This package holds the framelens Python module, which runs the library on
numpy frames, and its type stubs.")
endif()

# Every Debian package carries its copyright file and changelog in /usr/share/doc/<package>.
# They are installed only when a component is packaged (EXCLUDE_FROM_ALL), not by a plain install.
find_program(FRAMELENS_GZIP gzip)
if(FRAMELENS_GZIP)
  string(TIMESTAMP FRAMELENS_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(debian_dir ${PROJECT_BINARY_DIR}/package/debian)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${debian_dir}/copyright COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${debian_dir}/changelog.Debian
                 @ONLY)
  execute_process(COMMAND ${FRAMELENS_GZIP} -9 -n -c ${debian_dir}/changelog.Debian
                  OUTPUT_FILE ${debian_dir}/changelog.Debian.gz)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()

include(CPack)
