# What `cmake --install` puts below the prefix, for a package (.deb, Flatpak, the updater's *.run)
# or a user's own install: the program, its desktop entry, its icon in the hicolor theme's sizes,
# its AppStream metadata, the licence and the notices of the third-party packages that the local
# pages carry. The development program and the tests are never
# installed.
include(GNUInstallDirs)

install(TARGETS orupa RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The entry names the installed program by its full path, known only at install time (the
# prefix may be given to `cmake --install`), so that the menus and the link handler find it
# whether or not the prefix's bin folder is in PATH.
set(oru_desktop_in ${CMAKE_SOURCE_DIR}/packaging/linux/app.orupa.desktop.in)
set(oru_desktop_out ${CMAKE_BINARY_DIR}/packaging/app.orupa.desktop)
install(CODE "set(ORU_DESKTOP_IN \"${oru_desktop_in}\")
set(ORU_DESKTOP_OUT \"${oru_desktop_out}\")
set(ORU_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/desktop_entry.cmake)
install(FILES ${oru_desktop_out} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
        FILES_MATCHING PATTERN "*.png" PATTERN "*.svg")

configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/app.orupa.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/app.orupa.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/app.orupa.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${ORU_WEB_NOTICES} DESTINATION ${CMAKE_INSTALL_DOCDIR})

