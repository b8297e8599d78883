# The docs target: the Doxygen reference of exactly the headers that are installed (the lists
# of cmake/PlxInstall.cmake), with warnings as errors (an undocumented public declaration is
# one). Present when doxygen is (Debian package doxygen); HTML in <build>/docs/html.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(PLX_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
  set(plx_doc_headers ${plx_public_headers} ${plx_platform_headers} ${PLX_GENERATED_INCLUDE_DIR}/TYNPLXClientVersion.h)
  list(JOIN plx_doc_headers " " PLX_DOXYGEN_INPUT)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PLX_DOCS_OUTPUT}/Doxyfile @ONLY)
  add_custom_command(OUTPUT ${PLX_DOCS_OUTPUT}/html/index.html
    COMMAND ${DOXYGEN_EXECUTABLE} ${PLX_DOCS_OUTPUT}/Doxyfile
    DEPENDS ${plx_doc_headers} ${PROJECT_SOURCE_DIR}/docs/Doxyfile.in
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Doxygen: the reference of the installed headers" VERBATIM)
  add_custom_target(docs DEPENDS ${PLX_DOCS_OUTPUT}/html/index.html)
endif()
