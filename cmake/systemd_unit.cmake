# The framelens@.service unit (one program run per camera group) and its example config, in the
# tools component. For /usr the unit goes where systemd.pc says (/lib/systemd/system on Debian);
# for other prefixes into <prefix>/lib/systemd/system (/usr/local/lib/systemd/system is read too).
set(FRAMELENS_EXAMPLE_CONFIG_DOC_DIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/framelens-tools)
set(unit_dir lib/systemd/system)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
  find_program(FRAMELENS_PKG_CONFIG pkg-config)
  if(FRAMELENS_PKG_CONFIG)
    execute_process(COMMAND ${FRAMELENS_PKG_CONFIG} --variable=systemdsystemunitdir systemd
                    OUTPUT_VARIABLE from_systemd OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(from_systemd)
      set(unit_dir ${from_systemd})
    endif()
  endif()
endif()
set(FRAMELENS_SYSTEMD_UNIT_DIR ${unit_dir} CACHE STRING
    "Folder the systemd unit framelens@.service is installed into (relative: under the prefix)")

configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/framelens@.service.in
               ${PROJECT_BINARY_DIR}/package/systemd/framelens@.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/systemd/framelens@.service
        DESTINATION ${FRAMELENS_SYSTEMD_UNIT_DIR} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/camera-group.toml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/framelens-tools COMPONENT tools)
