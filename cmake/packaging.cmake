# The Debian package, made by CPack from this build: `cmake --build BUILD --target package`.
# It holds what the install rules install: the updater (not the development build, not the
# tests), its desktop entry, icons, AppStream metadata, manual page and documentation.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  message(STATUS "Packaging a ${CMAKE_BUILD_TYPE} build: the package is meant for Release builds")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvio-updater)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Talvio)
set(CPACK_PACKAGE_CONTACT "Talvio developers <${TALVIO_SUPPORT_EMAIL}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "updater and launcher of the Talvio educational application")
set(CPACK_PACKAGE_DESCRIPTION
"Talvio updater signs the user in to the Talvio web service, lets them choose
their school, brings the local copy of the Talvio application (a Java runtime
and its files) into line with the service, checking every file by length and
SHA-1, shows the progress, then starts the application.
.
Its windows are in French. It runs on X11 and on Wayland.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # talvio-updater_VERSION_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TALVIO_WEBSITE_URL})
# Shared libraries: found by dpkg-shlibdeps, never listed here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the program needs at run time without linking it: Qt's platform plugins (xcb, and
# Wayland so that Wayland desktops need no XWayland). A Secret Service to remember the
# sign-in and xdg-open for the website's pages: without them it still runs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, xdg-utils")
# No debug information in the package: the binary is stripped, and no -dbgsym is made.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The machine-wide cache directory: made at installation, removed at purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/data/debian/postinst;${PROJECT_SOURCE_DIR}/data/debian/postrm")
include(CPack)
