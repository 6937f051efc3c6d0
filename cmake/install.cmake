# Installs the libraries, the headers, CMake package files (targets
# gridkernels::flowtrace, gridkernels::seedgrow and gridkernels::flowtrace_plain,
# gridkernels::seedgrow_plain: the same libraries as flowtrace.so, seedgrow.so)
# and pkg-config files (flowtrace.pc, seedgrow.pc).
include(CMakePackageConfigHelpers)

install(TARGETS flowtrace flowtrace_plain seedgrow seedgrow_plain EXPORT gridkernelsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/gridkernels.h include/flowtrace.h include/flowtrace_common.h
  include/flowtrace_fields.h include/flowtrace_model.h include/flowtrace_ftle.h include/seedgrow.h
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

# The pkg-config files locate the tree from their own folder (${pcfiledir}),
# so they stay right when the prefix is chosen at install time
# (cmake --install --prefix DIR) or the installed tree is moved. Absolute
# install dirs cannot be expressed that way and are written as they are.
set(pc_install_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH pc_up "/prefix/${pc_install_dir}" "/prefix")
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(PC_PREFIX "\${pcfiledir}/${pc_up}")
  set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(pc flowtrace seedgrow)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${pc_install_dir})
endforeach()
