include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(TARN_INSTALL_TARGETS GLOBAL PROPERTY TARN_INSTALL_TARGETS)
# Read by tarnConfig.cmake.in: the static tarn::report needs zlib when it was built with it.
get_property(TARN_REPORT_ZLIB GLOBAL PROPERTY TARN_REPORT_ZLIB)
if(NOT TARN_REPORT_ZLIB)
  set(TARN_REPORT_ZLIB OFF)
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
