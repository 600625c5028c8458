# Writes OUT: for each Debian package of PACKAGES its name, version and copyright file, as the
# installed package has them, then the notices of the pages (WEB_NOTICES).
cmake_minimum_required(VERSION 3.25)

foreach(var PACKAGES WEB_NOTICES OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "notices_write.cmake: ${var} is not set")
  endif()
endforeach()

string(REPEAT "=" 78 rule)
set(text "Third-party software compiled into the program\n\n")
string(APPEND text
  "The program carries code of these libraries, taken from their Debian packages. Each is under\n"
  "its own licence; the package's copyright file, which states it, follows its name.\n\n")
foreach(pkg ${PACKAGES})
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${pkg} OUTPUT_VARIABLE version
                  RESULT_VARIABLE rc ERROR_QUIET)
  set(copyright /usr/share/doc/${pkg}/copyright)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${copyright})
    message(FATAL_ERROR "notices_write.cmake: the package ${pkg} or its ${copyright} is missing: "
                        "install it (scripts/install-deps installs it)")
  endif()
  file(READ ${copyright} body)
  string(STRIP "${body}" body)
  string(APPEND text "${rule}\n${pkg} ${version}\n${copyright}\n\n${body}\n\n")
endforeach()
file(READ ${WEB_NOTICES} web)
string(APPEND text "\n${web}")
# Whole or not at all: an interrupted build leaves no half file to install.
file(WRITE ${OUT}.part "${text}")
file(RENAME ${OUT}.part ${OUT})
