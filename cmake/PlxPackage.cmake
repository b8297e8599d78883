# cpack: three Debian packages, one per install component, installing under /usr:
#   libtynplxclient<major>  Runtime      the shared library and the licence
#   libtynplxclient-dev     Development  headers, the static library or the linker's symlink,
#                                        the CMake package and the pkg-config file
#   plx                     Tools        the command line (plx-server too with PLX_INSTALL_SERVER)
# Made in the build tree with: cpack -G DEB (or cpack --config <build>/CPackConfig.cmake).
set(plx_components Runtime Development Tools)
set(plx_packages libtynplxclient${PROJECT_VERSION_MAJOR} libtynplxclient-dev plx)

# Each package names its licence (SPDX identifier) in a machine-readable copyright file; a plain
# cmake --install leaves these out.
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
foreach(component package IN ZIP_LISTS plx_components plx_packages)
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
endforeach()

set(CPACK_PACKAGE_NAME tynplxclient)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP client library that moves files between a desktop and a PLX file server")
set(CPACK_PACKAGE_CONTACT "TYNPLXClient maintainers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${plx_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The library's dependencies come from dpkg-shlibdeps; the other two depend on this very build
# of it.
set(plx_runtime_exact "libtynplxclient${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ${plx_runtime_exact})
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ${plx_runtime_exact})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/TYNPLXClient.m)
# The loader's cache is refreshed through dpkg's ldconfig trigger rather than by maintainer
# scripts, so that the packages also install into a scratch root (dpkg --root) without running
# anything on the machine: the scripts CPack would write are replaced by empty ones.
set(plx_deb_control ${PROJECT_BINARY_DIR}/deb-control)
file(WRITE ${plx_deb_control}/triggers "activate-noawait ldconfig\n")
foreach(script postinst postrm)
  file(WRITE ${plx_deb_control}/${script} "#!/bin/sh\nset -e\n")
  file(CHMOD ${plx_deb_control}/${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${plx_deb_control}/triggers ${plx_deb_control}/postinst
  ${plx_deb_control}/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "the TYNPLXClient shared library")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "headers, CMake package and pkg-config file of TYNPLXClient")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "plx, the command line of TYNPLXClient")
include(CPack)
