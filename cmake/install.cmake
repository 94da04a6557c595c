# Install rules: the library, its headers, the CMake package, framelens.pc, the program and the
# documentation, in the components the Debian packages are made of:
#   runtime      the shared library (libframelens.so.MAJOR; framelens.dll on Windows)
#   development  headers, the unversioned link, import library, CMake package, .pc, README, docs
#   tools        the framelens program
include(CMakePackageConfigHelpers)

set(FRAMELENS_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/framelens)
set(FRAMELENS_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS framelens EXPORT framelensTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/framelens ${PROJECT_BINARY_DIR}/include/framelens
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
        FILES_MATCHING PATTERN "*.h")

# The CMake package; its files find their prefix from where they lie, so it can be moved.
install(EXPORT framelensTargets NAMESPACE framelens:: DESTINATION ${FRAMELENS_CMAKE_PACKAGE_DIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/framelensConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/framelensConfig.cmake
                              INSTALL_DESTINATION ${FRAMELENS_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/framelensConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/framelensConfig.cmake
              ${PROJECT_BINARY_DIR}/package/framelensConfigVersion.cmake
        DESTINATION ${FRAMELENS_CMAKE_PACKAGE_DIR} COMPONENT development)

# framelens.pc, relocatable in the same way: the prefix is taken relative to the file itself.
function(framelens_pc_path out relative)
  if(IS_ABSOLUTE "${relative}")
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${relative}" PARENT_SCOPE)
  endif()
endfunction()
file(RELATIVE_PATH FRAMELENS_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${FRAMELENS_PKGCONFIG_DIR}
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" FRAMELENS_PC_TO_PREFIX "${FRAMELENS_PC_TO_PREFIX}")
framelens_pc_path(FRAMELENS_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
framelens_pc_path(FRAMELENS_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/framelens.pc.in ${PROJECT_BINARY_DIR}/package/framelens.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/framelens.pc DESTINATION ${FRAMELENS_PKGCONFIG_DIR}
        COMPONENT development)

if(TARGET framelens_app)
  install(TARGETS framelens_app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# The source tree has no licence file yet; one named LICENSE* is installed when it is added.
file(GLOB FRAMELENS_LICENCE_FILES ${PROJECT_SOURCE_DIR}/LICENSE* ${PROJECT_SOURCE_DIR}/COPYING*)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${FRAMELENS_LICENCE_FILES}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
# The pages the README links to, beside it as in the source tree.
file(GLOB FRAMELENS_DOC_PAGES ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${FRAMELENS_DOC_PAGES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        COMPONENT development)
