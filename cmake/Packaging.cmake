# Debian packages from the install components: brennoway (program, engine module, manual page, user
# service) for servers and scripts, brennoway-gui (window host module, desktop entry, metainfo,
# icons) for desktops. dpkg-shlibdeps finds the libraries each package needs, so the server package
# never pulls GTK or WebKitGTK.
include(GNUInstallDirs)

# Debian wants a copyright file and a compressed changelog in every package's doc folder.
find_program(GZIP gzip REQUIRED)
set(DEBIAN_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${DEBIAN_CHANGELOG}
    COMMAND ${GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/resources/changelog > ${DEBIAN_CHANGELOG}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/changelog)
add_custom_target(brennoway_changelog ALL DEPENDS ${DEBIAN_CHANGELOG})
foreach(package brennoway brennoway-gui)
    if(package STREQUAL "brennoway")
        set(component brennoway)
    else()
        set(component gui)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/resources/copyright ${DEBIAN_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brennoway)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brennoway")
set(CPACK_PACKAGE_CONTACT "Brennoway maintainers <maintainers@brennoway.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL brennoway gui)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

set(CPACK_DEBIAN_BRENNOWAY_PACKAGE_NAME brennoway)
# The browsers' host manifests in /etc are the administrator's to change.
set(BRENNOWAY_CONFFILES ${CMAKE_BINARY_DIR}/conffiles)
file(WRITE ${BRENNOWAY_CONFFILES} "/etc/chromium/native-messaging-hosts/org.brennoway.native_host.json
/etc/opt/chrome/native-messaging-hosts/org.brennoway.native_host.json
")
set(CPACK_DEBIAN_BRENNOWAY_PACKAGE_CONTROL_EXTRA ${BRENNOWAY_CONFFILES})
set(CPACK_DEBIAN_BRENNOWAY_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_COMPONENT_BRENNOWAY_DESCRIPTION "multi-connection download manager (engine and command line)
Brennoway downloads files over HTTP and HTTPS from direct links, in several
parts at once when the server allows it, and resumes where it stopped.

This package holds the program, its download engine, the command line that
scripts use (brennoway --api), a systemd user service that runs the engine
without a window, and the browser extension for Chromium and Firefox with the
native messaging host it talks to. Install brennoway-gui for the window.")

set(CPACK_DEBIAN_GUI_PACKAGE_NAME brennoway-gui)
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "brennoway (= ${PROJECT_VERSION}-1), fonts-noto-cjk")
set(CPACK_COMPONENT_GUI_DESCRIPTION "multi-connection download manager (window)
Brennoway downloads files over HTTP and HTTPS from direct links, in several
parts at once when the server allows it, and resumes where it stopped.

This package adds the window, its desktop menu entry and icons.")

include(CPack)
