# Installs the libraries, the headers, CMake package files (targets
# gridkernels::flowtrace, gridkernels::flowtrace_plain, gridkernels::seedgrow)
# and pkg-config files (flowtrace.pc, seedgrow.pc).
include(CMakePackageConfigHelpers)

install(TARGETS flowtrace flowtrace_plain seedgrow EXPORT gridkernelsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/flowtrace.h include/seedgrow.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/gridkernels)
install(EXPORT gridkernelsTargets NAMESPACE gridkernels::
  DESTINATION ${cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/gridkernelsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/gridkernelsConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/gridkernelsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/gridkernelsConfig.cmake
  ${PROJECT_BINARY_DIR}/gridkernelsConfigVersion.cmake DESTINATION ${cmake_dir})

foreach(pc flowtrace seedgrow)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
