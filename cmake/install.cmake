# cmake --install: the library, its header, a CMake package
# (find_package(orvex_c) gives orvex_c::orvex_c) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(ORVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvex_c)

install(TARGETS orvex_c EXPORT orvex_c_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/orvex_c.h ${PROJECT_SOURCE_DIR}/include/orvex_types.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT orvex_c_targets NAMESPACE orvex_c:: FILE orvex_c-targets.cmake
  DESTINATION ${ORVEX_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvex_c-config.cmake.in
  ${PROJECT_BINARY_DIR}/orvex_c-config.cmake INSTALL_DESTINATION ${ORVEX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvex_c-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvex_c-config.cmake ${PROJECT_BINARY_DIR}/orvex_c-config-version.cmake
  DESTINATION ${ORVEX_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so the tree can be
# installed under any --prefix (or DESTDIR) and moved.
file(RELATIVE_PATH ORVEX_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" ORVEX_PC_TO_PREFIX "${ORVEX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvex_c.pc.in ${PROJECT_BINARY_DIR}/orvex_c.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvex_c.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The older library: liborvex.so, its header (with the shared types) and a
# pkg-config file orvex.pc.
install(TARGETS orvex
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/orvex.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvex.pc.in ${PROJECT_BINARY_DIR}/orvex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
