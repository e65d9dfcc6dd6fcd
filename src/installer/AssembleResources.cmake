# Fills halden_installer.app/Contents/Resources. Run with -DHELPER_BUNDLE -DRESOURCES -DPACKAGE
# -DLOGO. The helper bundle is copied into a staging folder first and swapped in whole.
if(NOT EXISTS "${HELPER_BUNDLE}/Contents/MacOS/halden-helper")
  message(FATAL_ERROR "The helper bundle ${HELPER_BUNDLE} has not been built")
endif()
set(staging "${RESOURCES}/.Halden.app.staging")
file(REMOVE_RECURSE "${staging}")
file(COPY "${HELPER_BUNDLE}/" DESTINATION "${staging}")
file(REMOVE_RECURSE "${RESOURCES}/Halden.app")
file(RENAME "${staging}" "${RESOURCES}/Halden.app")
file(COPY_FILE "${PACKAGE}" "${RESOURCES}/mac-uninstaller.pkg" ONLY_IF_DIFFERENT)
file(COPY_FILE "${LOGO}" "${RESOURCES}/halden.png" ONLY_IF_DIFFERENT)
