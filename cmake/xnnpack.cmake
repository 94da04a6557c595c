# The XNNPACK engine: FRAMELENS_WITH_XNNPACK is ON (required), OFF, or AUTO (when found).
# Debian's libxnnpack-dev ships the header and library without a CMake package; vcpkg's
# xnnpack port ships one. Sets FRAMELENS_XNNPACK_LIBRARIES and FRAMELENS_HAVE_XNNPACK.
set(FRAMELENS_HAVE_XNNPACK OFF)
if(NOT FRAMELENS_WITH_XNNPACK STREQUAL "OFF")
  find_package(xnnpack CONFIG QUIET)
  if(TARGET xnnpack::xnnpack)
    set(FRAMELENS_XNNPACK_LIBRARIES xnnpack::xnnpack)
    set(FRAMELENS_HAVE_XNNPACK ON)
  elseif(TARGET XNNPACK)
    set(FRAMELENS_XNNPACK_LIBRARIES XNNPACK)
    set(FRAMELENS_HAVE_XNNPACK ON)
  else()
    find_path(FRAMELENS_XNNPACK_INCLUDE_DIR xnnpack.h)
    find_path(FRAMELENS_PTHREADPOOL_INCLUDE_DIR pthreadpool.h)
    find_library(FRAMELENS_XNNPACK_LIBRARY NAMES XNNPACK xnnpack)
    find_library(FRAMELENS_PTHREADPOOL_LIBRARY NAMES pthreadpool)
    if(FRAMELENS_XNNPACK_INCLUDE_DIR AND FRAMELENS_PTHREADPOOL_INCLUDE_DIR AND
       FRAMELENS_XNNPACK_LIBRARY AND FRAMELENS_PTHREADPOOL_LIBRARY)
      add_library(framelens_xnnpack INTERFACE)
      target_include_directories(framelens_xnnpack SYSTEM INTERFACE
          ${FRAMELENS_XNNPACK_INCLUDE_DIR} ${FRAMELENS_PTHREADPOOL_INCLUDE_DIR})
      target_link_libraries(framelens_xnnpack INTERFACE
          ${FRAMELENS_XNNPACK_LIBRARY} ${FRAMELENS_PTHREADPOOL_LIBRARY})
      set(FRAMELENS_XNNPACK_LIBRARIES framelens_xnnpack)
      set(FRAMELENS_HAVE_XNNPACK ON)
    endif()
  endif()
  if(FRAMELENS_WITH_XNNPACK STREQUAL "ON" AND NOT FRAMELENS_HAVE_XNNPACK)
    message(FATAL_ERROR "FRAMELENS_WITH_XNNPACK=ON but XNNPACK and pthreadpool were not found "
                        "(Debian: libxnnpack-dev libpthreadpool-dev; vcpkg: xnnpack)")
  endif()
endif()
# Recorded for the install check, which expects the package to depend on XNNPACK then.
set(FRAMELENS_HAVE_XNNPACK ${FRAMELENS_HAVE_XNNPACK} CACHE INTERNAL "The XNNPACK engine is built")
message(STATUS "framelens: XNNPACK engine ${FRAMELENS_HAVE_XNNPACK}")
