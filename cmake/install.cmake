# cmake --install: both libraries, each with its header, a CMake package
# (find_package(orvex_c) gives orvex_c::orvex_c, find_package(orvex) gives
# orvex::orvex) and a pkg-config file (orvex_c.pc, orvex.pc). The headers
# share include/orvex_types.h, installed once.
include(CMakePackageConfigHelpers)

# The .pc files find their prefix from where they lie, so the tree can be
# installed under any --prefix (or DESTDIR) and moved.
file(RELATIVE_PATH ORVEX_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" ORVEX_PC_TO_PREFIX "${ORVEX_PC_TO_PREFIX}")

# One library: the shared object, its header, <lib>/cmake/<target>/ with the
# imported target <target>::<target>, and <lib>/pkgconfig/<target>.pc.
function(orvex_install_library target header)
  set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
  install(TARGETS ${target} EXPORT ${target}_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT ${target}_targets NAMESPACE ${target}:: FILE ${target}-targets.cmake
    DESTINATION ${package_dir})

  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/${target}-config.cmake.in
    ${PROJECT_BINARY_DIR}/${target}-config.cmake INSTALL_DESTINATION ${package_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${target}-config-version.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${target}-config.cmake ${PROJECT_BINARY_DIR}/${target}-config-version.cmake
    DESTINATION ${package_dir})

  configure_file(${PROJECT_SOURCE_DIR}/cmake/${target}.pc.in ${PROJECT_BINARY_DIR}/${target}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${target}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

orvex_install_library(orvex_c orvex_c.h)
# The older library of named agents and session keys.
orvex_install_library(orvex orvex.h)
install(FILES ${PROJECT_SOURCE_DIR}/include/orvex_types.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
