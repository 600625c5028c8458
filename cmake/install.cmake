# What `cmake --install` puts below the prefix, for a package (.deb, Flatpak, the updater's *.run)
# or a user's own install: the program, its desktop entry, its icon in the hicolor theme's sizes,
# its AppStream metadata, the licence, the notices of the third-party code compiled into the
# program and carried by its pages, and the manual page. The development program and the tests
# are never installed.
include(GNUInstallDirs)
include(${CMAKE_SOURCE_DIR}/cmake/notices.cmake)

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

install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${ORU_NOTICES} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual page is the program's own --help and --version, made by help2man from the built
# program, so that the two cannot tell different stories.
find_program(ORU_HELP2MAN help2man)
if(NOT ORU_HELP2MAN)
  message(FATAL_ERROR "The manual page needs help2man (Debian: apt-get install help2man)")
endif()
set(oru_manual ${CMAKE_BINARY_DIR}/packaging/orupa.1)
add_custom_command(
  OUTPUT ${oru_manual}
  # A sanitised build reports Qt's and GLib's allocations at exit: not the page's business.
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${ORU_HELP2MAN} --no-info
          --section=1 "--name=live captions of your conversations, from the tray"
          --output=${oru_manual} $<TARGET_FILE:orupa>
  DEPENDS orupa
  COMMENT "Making the manual page from --help"
  VERBATIM)
add_custom_target(oru_manual ALL DEPENDS ${oru_manual})
install(FILES ${oru_manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# GIO-based openers (gio open, xdg-open on GNOME-like desktops) find a link handler only through
# the folder's mimeinfo.cache. A package leaves that to the system's own trigger (Debian's
# desktop-file-utils runs it for /usr/share/applications), so a staged install (DESTDIR) writes
# none; an install in place refreshes it as its last step, where the tool is there.
if(IS_ABSOLUTE "${CMAKE_INSTALL_DATADIR}")
  install(CODE "set(ORU_APPLICATIONS_DIR \"${CMAKE_INSTALL_DATADIR}/applications\")")
else()
  # The prefix as `cmake --install --prefix` gives it, not as configured.
  install(CODE "set(ORU_APPLICATIONS_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")")
endif()
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/desktop_database.cmake)

# `cmake --build BUILD --target uninstall` removes what the last install from BUILD put in place.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DORU_MANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt -P ${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing what the last install put in place"
  VERBATIM)
