include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(TARN_INSTALL_TARGETS GLOBAL PROPERTY TARN_INSTALL_TARGETS)
# Read by tarnConfig.cmake.in: the static tarn::io needs zlib and zstd when
# it was built with them.
get_property(TARN_IO_ZLIB GLOBAL PROPERTY TARN_IO_ZLIB)
if(NOT TARN_IO_ZLIB)
  set(TARN_IO_ZLIB OFF)
endif()
get_property(TARN_IO_ZSTD GLOBAL PROPERTY TARN_IO_ZSTD)
if(NOT TARN_IO_ZSTD)
  set(TARN_IO_ZSTD OFF)
endif()

install(TARGETS ${TARN_INSTALL_TARGETS}
  EXPORT tarnTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT tarnTargets
  NAMESPACE tarn::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarn)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarnConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tarnConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarn)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tarnConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/tarnConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/tarnConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarn)
