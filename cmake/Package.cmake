# `make package`: clearmark_<version>_amd64.deb with both bundles in /opt, the launcher entry and
# icons in /usr/share, and the dependencies dpkg-shlibdeps finds in the binaries.
set(HALDEN_PACKAGE_MAINTAINER "Norvik <support@norvik.com>" CACHE STRING "Maintainer field of the Debian package")
set(HALDEN_PACKAGE_VERSION "${PROJECT_VERSION}.${HALDEN_BUILD_NUMBER}")
string(TIMESTAMP HALDEN_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP HALDEN_PACKAGE_YEAR "%Y" UTC)

# Modes are set here rather than copied from the build tree, so a build under umask 002 ships the
# same 0755/0644 tree: folders (the implicit ./opt and ./usr too) 0755, programs 0755, files 0644.
set(HALDEN_FOLDER_MODE OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(HALDEN_FILE_MODE OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${HALDEN_FOLDER_MODE})
install(DIRECTORY "${HALDEN_HELPER_BUNDLE}" "${HALDEN_INSTALLER_BUNDLE}" DESTINATION opt
        FILE_PERMISSIONS ${HALDEN_FILE_MODE} DIRECTORY_PERMISSIONS ${HALDEN_FOLDER_MODE}
        PATTERN ".*.staging" EXCLUDE
        REGEX "/Contents/MacOS/[^/]+$" PERMISSIONS ${HALDEN_FOLDER_MODE})
install(DIRECTORY "${HALDEN_DESKTOP_SHARE}/" DESTINATION usr/share
        FILE_PERMISSIONS ${HALDEN_FILE_MODE} DIRECTORY_PERMISSIONS ${HALDEN_FOLDER_MODE})

# What dpkg and lintian expect of any package: copyright, a compressed changelog, overrides.
set(doc "${CMAKE_BINARY_DIR}/package")
configure_file(${CMAKE_SOURCE_DIR}/resources/debian/copyright "${doc}/copyright" @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/resources/debian/changelog.in "${doc}/changelog" @ONLY)
install(CODE "execute_process(COMMAND gzip -9nf \"${doc}/changelog\" -c OUTPUT_FILE \"${doc}/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES "${doc}/copyright" "${doc}/changelog.gz" DESTINATION usr/share/doc/clearmark)
install(FILES ${CMAKE_SOURCE_DIR}/resources/debian/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME clearmark)

# The bundles are installed as folders, so their programs are stripped here (as dh_strip would).
install(CODE "
  foreach(exe opt/Halden.app/Contents/MacOS/halden-helper
              opt/halden_installer.app/Contents/MacOS/halden_installer
              opt/halden_installer.app/Contents/Resources/Halden.app/Contents/MacOS/halden-helper)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${exe}\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${HALDEN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION "${HALDEN_PACKAGE_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "device compliance status and work account registration")
# Lines of the extended description stay within 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Clearmark shows the security checks that the local compliance agent reports"
  "for this device (antivirus, disk encryption, firewall, system updates and"
  "more), lets the user re-run them and links the device to a Microsoft Entra ID"
  "work or school account."
  "The package holds the Clearmark application in /opt/Halden.app, its"
  "installer and the launcher entry with its icons.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALDEN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${HALDEN_WEB_HOST}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The QML modules and the display plugins are loaded at run time, so no binary names them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-shapes, qml6-module-qtquick-templates, qml6-module-qtquick-window, qml6-module-qtqml-workerscript, qt6-qpa-plugins")
# Qt's Wayland platform: with it the window is a native client in Wayland sessions (crisp at any
# scale, the launcher entry's icon through the app id); without it Qt falls back to X11 through
# XWayland, which works as well. A recommendation, so apt installs it by default and an
# administrator can still leave it out (README: "Wayland").
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
include(CPack)
