# Installation layout and the Debian package.
#
#   lib/quillmarrow/quillmarrow          the executable
#   lib/quillmarrow/website/             the web application, found beside the resolved executable
#   bin/quillmarrow -> ../lib/quillmarrow/quillmarrow
#   share/applications/quillmarrow.desktop
#
# The link is relative, so the tree works under any prefix and from any working directory.

set(QM_INSTALL_APP_DIR lib/quillmarrow)

install(TARGETS quillmarrow RUNTIME DESTINATION ${QM_INSTALL_APP_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/website/ DESTINATION ${QM_INSTALL_APP_DIR}/website)

file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/install-link)
file(CREATE_LINK ../${QM_INSTALL_APP_DIR}/quillmarrow
     ${CMAKE_CURRENT_BINARY_DIR}/install-link/quillmarrow SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install-link/quillmarrow DESTINATION bin)

install(FILES ${CMAKE_SOURCE_DIR}/cmake/quillmarrow.desktop DESTINATION share/applications)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmarrow)
set(CPACK_PACKAGE_VENDOR "Quillmarrow")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quillmarrow desktop application")
set(CPACK_PACKAGE_DESCRIPTION
    "Serves its bundled web application on localhost and shows it in a desktop window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quillmarrow developers <quillmarrow@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# dpkg-shlibdeps (from dpkg-dev) works the dependencies out from the executable; CPack
# also needs `file` for that. Without them, the libraries the executable links are named.
find_program(QM_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(QM_FILE file)
if(QM_DPKG_SHLIBDEPS AND QM_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgtk-3-0, libwebkit2gtk-4.1-0, libstdc++6, libc6")
endif()
include(CPack)
