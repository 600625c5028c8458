# Run by `cmake --install` (cmake/install.cmake sets ORU_DESKTOP_IN, ORU_DESKTOP_OUT and
# ORU_BINDIR): writes the desktop entry with the installed program's full path in its Exec key.
if(IS_ABSOLUTE "${ORU_BINDIR}")
  set(program "${ORU_BINDIR}/orupa")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${ORU_BINDIR}/orupa")
endif()
# A plain path stands as it is; one with blanks and the like is quoted. What would need the
# entry's escapes (quotes, backslashes, "$", "`", "%") is refused rather than half-escaped.
if(program MATCHES "[\"`$%\\\\]")
  message(FATAL_ERROR "the program's path cannot stand in a desktop entry: ${program}")
elseif(program MATCHES "[^A-Za-z0-9/._+,@:=-]")
  set(ORU_DESKTOP_EXEC "\"${program}\"")
else()
  set(ORU_DESKTOP_EXEC "${program}")
endif()
configure_file("${ORU_DESKTOP_IN}" "${ORU_DESKTOP_OUT}" @ONLY)
