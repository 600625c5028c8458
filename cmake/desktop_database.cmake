# Run by `cmake --install` after the entry is in place, and by the uninstall after it is gone
# (ORU_APPLICATIONS_DIR: the folder of the entry): refreshes that folder's mimeinfo.cache unless
# the tree is staged for a package.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
find_program(ORU_UPDATE_DESKTOP_DATABASE update-desktop-database)
if(NOT ORU_UPDATE_DESKTOP_DATABASE)
  message(STATUS "update-desktop-database is not installed (desktop-file-utils): "
                 "orupa:// links open only where the desktop reads the entries themselves")
  return()
endif()
execute_process(COMMAND ${ORU_UPDATE_DESKTOP_DATABASE} -q "${ORU_APPLICATIONS_DIR}"
                RESULT_VARIABLE failed)
if(failed)
  message(WARNING "update-desktop-database ${ORU_APPLICATIONS_DIR} failed: ${failed}")
else()
  message(STATUS "Refreshed the link handlers of ${ORU_APPLICATIONS_DIR}")
endif()
