# THIRD-PARTY-NOTICES, installed with the program's documentation: the copyright and licence texts
# of the code compiled into the program (header-only or static libraries, whose licences ask for
# their notice in every copy), read at build time from the Debian copyright files of the packages
# the build took them from, followed by the notices of the pages' bundled packages (the web build).
# The shared libraries the program loads are not here: each comes with its own package and notice.
#
# One Debian package per library that the program compiles in rather than loads as a shared
# library of its own package; the program notices test fails on one that is missing here.
set(ORU_COMPILED_IN_PACKAGES
    nlohmann-json3-dev # nlohmann/json.hpp (MIT)
    libcli11-dev       # CLI/CLI.hpp (BSD-3-Clause)
)

set(ORU_NOTICES ${CMAKE_BINARY_DIR}/notices/THIRD-PARTY-NOTICES CACHE INTERNAL
    "the third-party notices of the program and its pages")
set(oru_copyrights "")
foreach(pkg ${ORU_COMPILED_IN_PACKAGES})
  if(NOT EXISTS /usr/share/doc/${pkg}/copyright)
    message(FATAL_ERROR "The third-party notices need /usr/share/doc/${pkg}/copyright: install "
                        "the package ${pkg} (scripts/install-deps installs it)")
  endif()
  list(APPEND oru_copyrights /usr/share/doc/${pkg}/copyright)
endforeach()
add_custom_command(
  OUTPUT ${ORU_NOTICES}
  COMMAND ${CMAKE_COMMAND} "-DPACKAGES=${ORU_COMPILED_IN_PACKAGES}" -DWEB_NOTICES=${ORU_WEB_NOTICES}
          -DOUT=${ORU_NOTICES} -P ${CMAKE_SOURCE_DIR}/cmake/notices_write.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/notices_write.cmake ${ORU_WEB_NOTICES} ${oru_copyrights}
  COMMENT "Writing the third-party notices"
  VERBATIM)
add_custom_target(oru_notices ALL DEPENDS ${ORU_NOTICES})
add_dependencies(oru_notices oru_assets)
