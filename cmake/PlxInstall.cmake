# cmake --install: the library, its public headers under include/TYNPLXClient/, plx (and
# plx-server with PLX_INSTALL_SERVER), the CMake package TYNPLXClient (target
# TYNPLXClient::TYNPLXClient) and the pkg-config file tynplxclient.pc, in three components:
# Runtime (the shared library, the licence), Development (headers, static library or the
# linker's symlink, CMake package, pkg-config file) and Tools (plx). cpack makes one .deb of each
# (cmake/PlxPackage.cmake).
include(CMakePackageConfigHelpers)

set(PLX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TYNPLXClient)
set(PLX_LICENSE_SPDX "Apache-2.0")

install(TARGETS tynplxclient EXPORT TYNPLXClientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)

# The exported headers and the platform headers that they include, flat in one folder: they
# include each other by bare name, which the including file's own folder resolves.
file(GLOB plx_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/TYNPLXClient.m/include/*.h)
set(plx_platform_headers RZVSysTrace.h TYNCollections.h TYNHttpClient.h TYNILockBytes2.h TYNTypes.h
  TYNUnicodeString.h)
list(TRANSFORM plx_platform_headers PREPEND ${PROJECT_SOURCE_DIR}/platform/include/)
install(FILES ${plx_public_headers} ${plx_platform_headers} ${PLX_GENERATED_INCLUDE_DIR}/TYNPLXClientVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TYNPLXClient COMPONENT Development)
include(${PROJECT_SOURCE_DIR}/cmake/PlxDocs.cmake)  # the docs target, of these headers

install(EXPORT TYNPLXClientTargets NAMESPACE TYNPLXClient:: DESTINATION ${PLX_CMAKE_PACKAGE_DIR}
  COMPONENT Development)
# A static library brings its dependencies to the consumer's link: the package finds them, and
# the pkg-config file names them for --static.
set(PLX_FIND_DEPENDENCIES "")
# (They are named by their libraries rather than as Requires.private: --static would otherwise
# ask for the static dependencies of libcurl itself, which the library does not need.)
set(PLX_PC_LIBS_PRIVATE "")
foreach(dep IN LISTS PLX_LIBRARY_DEPENDENCIES)
  if(dep STREQUAL "Threads::Threads")
    string(APPEND PLX_FIND_DEPENDENCIES "  find_dependency(Threads)\n")
    string(APPEND PLX_PC_LIBS_PRIVATE " -pthread")
  elseif(dep STREQUAL "CURL::libcurl")
    string(APPEND PLX_FIND_DEPENDENCIES "  find_dependency(CURL)\n")
    string(APPEND PLX_PC_LIBS_PRIVATE " -lcurl")
  elseif(dep STREQUAL "OpenSSL::Crypto")
    string(APPEND PLX_FIND_DEPENDENCIES "  find_dependency(OpenSSL COMPONENTS Crypto)\n")
    string(APPEND PLX_PC_LIBS_PRIVATE " -lcrypto")
  elseif(dep STREQUAL "ZLIB::ZLIB")
    string(APPEND PLX_FIND_DEPENDENCIES "  find_dependency(ZLIB)\n")
    string(APPEND PLX_PC_LIBS_PRIVATE " -lz")
  elseif(dep MATCHES "::")
    message(FATAL_ERROR "cmake/PlxInstall.cmake: the package files do not know the dependency ${dep}")
  else()
    string(APPEND PLX_PC_LIBS_PRIVATE " -l${dep}")
  endif()
endforeach()
set(PLX_PC_CFLAGS "")
if(BUILD_SHARED_LIBS)  # the shared library links its dependencies itself
  set(PLX_PC_LIBS_PRIVATE "")
else()
  set(PLX_PC_CFLAGS " -DTYNPLXCLIENT_STATIC")
endif()
set(PLX_PACKAGE_SHARED ${BUILD_SHARED_LIBS})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TYNPLXClientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TYNPLXClientConfig.cmake INSTALL_DESTINATION ${PLX_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TYNPLXClientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TYNPLXClientConfig.cmake ${PROJECT_BINARY_DIR}/TYNPLXClientConfigVersion.cmake
  DESTINATION ${PLX_CMAKE_PACKAGE_DIR} COMPONENT Development)

# pkg-config: the prefix is found from the .pc file's own place, so that an installed tree may
# be moved (or installed with cmake --install --prefix).
file(RELATIVE_PATH PLX_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" PLX_PC_TO_PREFIX "${PLX_PC_TO_PREFIX}")
file(RELATIVE_PATH PLX_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH PLX_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/tynplxclient.pc.in ${PROJECT_BINARY_DIR}/tynplxclient.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tynplxclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)

# The tools find the library next to them (bin/../lib), wherever the prefix is moved. plx-server,
# the test peer, is installed only on request.
option(PLX_INSTALL_SERVER "Install plx-server with plx (component Tools)" OFF)
if(PLX_BUILD_TOOLS AND WIN32)
  install(TARGETS plx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
elseif(PLX_BUILD_TOOLS)
  file(RELATIVE_PATH plx_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(plx plx-server PROPERTIES INSTALL_RPATH "\$ORIGIN/${plx_bin_to_lib}")
  install(TARGETS plx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  if(PLX_INSTALL_SERVER)
    install(TARGETS plx-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  endif()
endif()

include(${PROJECT_SOURCE_DIR}/cmake/PlxPackage.cmake)
