# Runs the npm steps of the local pages; called by the build (MODE=build) and by the page tests
# (MODE=test). node_modules/ lives in the source tree and is shared by every build folder, so the
# steps hold a lock on it and `npm ci` runs only when the lockfile is newer than the install.
cmake_minimum_required(VERSION 3.25)

foreach(var MODE WEB_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "web_build.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT NPM OR NOT NODE)
  find_program(NPM npm)
  find_program(NODE node)
endif()
if(NOT NPM OR NOT NODE OR NOT EXISTS "${NPM}" OR NOT EXISTS "${NODE}")
  message(FATAL_ERROR
    "The local pages (web/) need Node.js 20.19 or newer with npm, and none was found on PATH. "
    "Install them (Debian: apt-get install nodejs npm) and build again.")
endif()
execute_process(COMMAND ${NODE} --version OUTPUT_VARIABLE node_version
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
string(REGEX REPLACE "^v" "" node_version "${node_version}")
if(NOT rc EQUAL 0 OR node_version VERSION_LESS 20.19)
  message(FATAL_ERROR "The local pages need Node.js 20.19 or newer; ${NODE} is '${node_version}'.")
endif()

file(LOCK ${WEB_DIR}/.npm.lock GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_rc)
if(NOT lock_rc EQUAL 0)
  message(FATAL_ERROR "web_build.cmake: cannot lock ${WEB_DIR}/.npm.lock: ${lock_rc}")
endif()

set(installed ${WEB_DIR}/node_modules/.package-lock.json)
set(need_ci TRUE)
if(EXISTS ${installed} AND NOT ${WEB_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  set(need_ci FALSE)
endif()
if(need_ci)
  message(STATUS "npm ci in ${WEB_DIR}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB_DIR}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR} (exit ${rc})")
  endif()
endif()

if(MODE STREQUAL "build")
  if(NOTICES)
    set(ENV{ORU_NOTICES_FILE} ${NOTICES})
  endif()
  execute_process(COMMAND ${NPM} run build -- --outDir ${OUT_DIR} --emptyOutDir
                  WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm run build failed in ${WEB_DIR} (exit ${rc})")
  endif()
  file(TOUCH ${STAMP})
elseif(MODE STREQUAL "test")
  execute_process(COMMAND ${NPM} test WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the page tests failed (exit ${rc})")
  endif()
else()
  message(FATAL_ERROR "web_build.cmake: unknown MODE ${MODE}")
endif()
