# Installation layout and the Debian package.
#
#   bin/quillmarrow -> ../lib/quillmarrow/quillmarrow
#   lib/quillmarrow/quillmarrow          the executable
#   lib/quillmarrow/website -> ../../share/quillmarrow/website
#   share/quillmarrow/website/           the web application
#   share/applications/ID.desktop        ID: the AppStream component id below
#   share/metainfo/ID.metainfo.xml
#   share/icons/hicolor/scalable/apps/ID.svg, .../NxN/apps/ID.png
#   share/man/man1/quillmarrow.1.gz
#   share/doc/quillmarrow/               copyright, changelog.gz, README.md
#   share/lintian/overrides/quillmarrow  each with its reason
#
# The executable finds website/ beside itself once links are resolved, so
# lib/quillmarrow/website is the link the content server follows. Every link is
# relative: the tree works under any prefix and from any working directory.

set(QM_APP_ID org.quillmarrow.Quillmarrow)
set(QM_INSTALL_APP_DIR lib/quillmarrow)
set(QM_INSTALL_DATA_DIR share/quillmarrow)
set(QM_INSTALL_DOC_DIR share/doc/quillmarrow)
set(QM_ICON_SIZES 16 32 48 64 128 256)
set(QM_DATA_DIR ${CMAKE_SOURCE_DIR}/data)
set(QM_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS quillmarrow RUNTIME DESTINATION ${QM_INSTALL_APP_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/website/ DESTINATION ${QM_INSTALL_DATA_DIR}/website)

# Relative symbolic links, made in the build tree and installed as they are.
function(qm_install_link target link_name destination)
  set(link ${CMAKE_CURRENT_BINARY_DIR}/install-links/${destination}/${link_name})
  get_filename_component(link_dir ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${link_dir})
  file(CREATE_LINK ${target} ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION ${destination})
endfunction()
qm_install_link(../${QM_INSTALL_APP_DIR}/quillmarrow quillmarrow bin)
qm_install_link(../../${QM_INSTALL_DATA_DIR}/website website ${QM_INSTALL_APP_DIR})

install(FILES ${QM_DATA_DIR}/${QM_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${QM_DATA_DIR}/${QM_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${QM_DATA_DIR}/${QM_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps)

# Bitmap icons rendered from the SVG, and the compressed manual page and changelog
# (gzip -n: no name or time stamp inside, so rebuilding gives the same bytes).
find_program(QM_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(QM_GZIP gzip REQUIRED)
set(qm_generated_files)
foreach(size ${QM_ICON_SIZES})
  set(png ${QM_GENERATED_DIR}/icons/${size}/${QM_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_GENERATED_DIR}/icons/${size}
    COMMAND ${QM_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${QM_DATA_DIR}/${QM_APP_ID}.svg
    DEPENDS ${QM_DATA_DIR}/${QM_APP_ID}.svg VERBATIM)
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  list(APPEND qm_generated_files ${png})
endforeach()

configure_file(${QM_DATA_DIR}/quillmarrow.1.in ${QM_GENERATED_DIR}/quillmarrow.1 @ONLY)
foreach(source ${QM_GENERATED_DIR}/quillmarrow.1 ${QM_DATA_DIR}/changelog)
  get_filename_component(name ${source} NAME)
  set(compressed ${QM_GENERATED_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${QM_GZIP} -9nc ${source} > ${compressed}
    DEPENDS ${source})
  list(APPEND qm_generated_files ${compressed})
endforeach()
install(FILES ${QM_GENERATED_DIR}/quillmarrow.1.gz DESTINATION share/man/man1)
install(FILES ${QM_GENERATED_DIR}/changelog.gz ${QM_DATA_DIR}/copyright
              ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${QM_INSTALL_DOC_DIR})
add_custom_target(quillmarrow_install_data ALL DEPENDS ${qm_generated_files})
install(FILES ${QM_DATA_DIR}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME quillmarrow)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmarrow)
set(CPACK_PACKAGE_VENDOR "The Quillmarrow developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop window for a web application served on localhost")
set(CPACK_PACKAGE_DESCRIPTION "\
Quillmarrow is a desktop program whose user interface is a web application:
a folder of static files that it serves over plain HTTP/1.1 on localhost
port 52064 and shows in a window of its own through GTK 3 and WebKitGTK.
.
The package ships the sample application, a quiet place for short notes.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The project, not a person, maintains the package.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Quillmarrow developers <developers@quillmarrow.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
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
