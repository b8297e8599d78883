# cmake --install: the shared library, its public headers under include/TYNPLXClient/, plx and
# plx-server, the CMake package TYNPLXClient (target TYNPLXClient::TYNPLXClient) and the
# pkg-config file tynplxclient.pc.
include(CMakePackageConfigHelpers)

set(PLX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TYNPLXClient)

install(TARGETS tynplxclient EXPORT TYNPLXClientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The exported headers and the platform headers that they include, flat in one folder: they
# include each other by bare name, which the including file's own folder resolves.
file(GLOB plx_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/TYNPLXClient.m/include/*.h)
set(plx_platform_headers RZVSysTrace.h TYNCollections.h TYNHttpClient.h TYNILockBytes2.h TYNTypes.h
  TYNUnicodeString.h)
list(TRANSFORM plx_platform_headers PREPEND ${PROJECT_SOURCE_DIR}/platform/include/)
install(FILES ${plx_public_headers} ${plx_platform_headers} ${PLX_GENERATED_INCLUDE_DIR}/TYNPLXClientVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TYNPLXClient COMPONENT Development)

install(EXPORT TYNPLXClientTargets NAMESPACE TYNPLXClient:: DESTINATION ${PLX_CMAKE_PACKAGE_DIR}
  COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TYNPLXClientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TYNPLXClientConfig.cmake INSTALL_DESTINATION ${PLX_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TYNPLXClientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TYNPLXClientConfig.cmake ${PROJECT_BINARY_DIR}/TYNPLXClientConfigVersion.cmake
  DESTINATION ${PLX_CMAKE_PACKAGE_DIR} COMPONENT Development)

# pkg-config: the prefix is found from the .pc file's own place, so that an installed tree may
# be moved (or installed with cmake --install --prefix). The shared library links its
# dependencies itself, so the file names none.
file(RELATIVE_PATH PLX_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" PLX_PC_TO_PREFIX "${PLX_PC_TO_PREFIX}")
file(RELATIVE_PATH PLX_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH PLX_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/tynplxclient.pc.in ${PROJECT_BINARY_DIR}/tynplxclient.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tynplxclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)

# The tools find the library next to them (bin/../lib), wherever the prefix is moved.
if(PLX_BUILD_TOOLS)
  file(RELATIVE_PATH plx_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(plx plx-server PROPERTIES INSTALL_RPATH "\$ORIGIN/${plx_bin_to_lib}")
  install(TARGETS plx plx-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # plx's manual page (built when scdoc is present) and its bash and zsh completion.
  if(PLX_SCDOC)
    install(FILES ${PROJECT_BINARY_DIR}/tools/plx/plx.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/tools/plx/completion/plx.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME plx)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/plx/completion/_plx
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
