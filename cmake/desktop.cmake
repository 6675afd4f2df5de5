# The desktop entry: the suite in the application menu, one action per app (its shortcut) and the
# handler of "qmorvane:" invite links, so links opened from a browser reach the running shell.
include(GNUInstallDirs)
set(QM_INSTALLED_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/quillmar-desktop)
set(QM_DESKTOP_FILE ${CMAKE_BINARY_DIR}/${QM_APP_ID}.desktop)
configure_file(${CMAKE_SOURCE_DIR}/packaging/app.desktop.in ${QM_DESKTOP_FILE} @ONLY)
install(FILES ${QM_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/128x128.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME ${QM_APP_ID}.png)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/32x32.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps RENAME ${QM_APP_ID}.png)
# Refresh the desktop's handler cache on a direct install; packages do this in their own scripts.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    find_program(QM_UPDATE_DESKTOP_DATABASE update-desktop-database)
    if(QM_UPDATE_DESKTOP_DATABASE)
      execute_process(COMMAND \${QM_UPDATE_DESKTOP_DATABASE} -q
                      \"${CMAKE_INSTALL_FULL_DATADIR}/applications\")
    endif()
  endif()")
