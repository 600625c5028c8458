# Settings of a build: hosts, keys and identifiers that differ between a release and a developer
# build. The defaults are placeholders under the reserved ".example" domain (or all-zero keys), so
# nothing real is committed; a release build sets them on the cmake command line (-D...).

set(ORU_WEB_BASE_PROD "https://app.orupa.example" CACHE STRING "Web base of the prod environment")
set(ORU_WEB_BASE_STAGE "https://stage.orupa.example" CACHE STRING "Web base of the stage environment")
set(ORU_WEB_BASE_CANARY "https://canary.orupa.example" CACHE STRING "Web base of the canary environment")
set(ORU_WEB_BASE_LOCAL "http://localhost:3001" CACHE STRING "Web base of the local environment")
set(ORU_WEB_BASE_COCONUT "https://coconut.orupa.example" CACHE STRING "Web base of the coconut environment")
set(ORU_WEB_BASE_CHERRY "https://cherry.orupa.example" CACHE STRING "Web base of the cherry environment")
set(ORU_WEB_BASE_DURIAN "https://durian.orupa.example" CACHE STRING "Web base of the durian environment")
set(ORU_WEB_BASE_GRAPE "https://grape.orupa.example" CACHE STRING "Web base of the grape environment")
set(ORU_WEB_HOST_PATTERN "<env>.orupa.example" CACHE STRING
    "How the test environments' hosts are named, for the --environment help text")

set(ORU_UPDATE_FUNCTION_HOST "updates.orupa.example" CACHE STRING
    "Host of the production update function (HTTPS)")
set(ORU_UPDATE_EMULATOR_BASE "http://localhost:5001" CACHE STRING
    "Scheme, loopback host and port of the local update-function emulator")
set(ORU_UPDATE_EMULATOR_PROJECT "orupa-dev-example" CACHE STRING
    "Project id in the local update-function emulator's path")

# The analytics HTTP API: its base URL, and the one the local environment uses (nothing outside
# this computer by default).
set(ORU_ANALYTICS_API_BASE "https://analytics.orupa.example" CACHE STRING
    "Base URL of the analytics HTTP API")
set(ORU_ANALYTICS_API_BASE_LOCAL "http://127.0.0.1:9" CACHE STRING
    "Base URL of the analytics HTTP API for the local environment")
# 32 letters and digits each.
set(ORU_ANALYTICS_WRITE_KEY_PROD "EXAMPLEPRODWRITEKEY0000000000000" CACHE STRING
    "Analytics write key for the prod environment")
set(ORU_ANALYTICS_WRITE_KEY_OTHER "EXAMPLETESTWRITEKEY0000000000000" CACHE STRING
    "Analytics write key for every other environment")

# Base64 of a minisign public-key file; the default is an all-zero key that verifies nothing.
set(ORU_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRVhBTVBMRTAwMDAwMDAwMDAKUldRQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK"
    CACHE STRING "Updater public key (Base64 of a minisign public-key file)")

# The values end up inside C++ string literals: refuse anything that would break out of one.
foreach(var ORU_WEB_BASE_PROD ORU_WEB_BASE_STAGE ORU_WEB_BASE_CANARY ORU_WEB_BASE_LOCAL
        ORU_WEB_BASE_COCONUT ORU_WEB_BASE_CHERRY ORU_WEB_BASE_DURIAN ORU_WEB_BASE_GRAPE
        ORU_WEB_HOST_PATTERN ORU_UPDATE_FUNCTION_HOST ORU_UPDATE_EMULATOR_BASE
        ORU_UPDATE_EMULATOR_PROJECT ORU_ANALYTICS_WRITE_KEY_PROD ORU_ANALYTICS_WRITE_KEY_OTHER
        ORU_UPDATER_PUBKEY ORU_ANALYTICS_API_BASE ORU_ANALYTICS_API_BASE_LOCAL)
  if("${${var}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${var} must not contain quotes, backslashes or line breaks")
  endif()
endforeach()
foreach(var ORU_ANALYTICS_WRITE_KEY_PROD ORU_ANALYTICS_WRITE_KEY_OTHER)
  if(NOT "${${var}}" MATCHES "^[A-Za-z0-9]+$")
    message(FATAL_ERROR "${var} must be letters and digits")
  endif()
endforeach()
foreach(var ORU_WEB_BASE_PROD ORU_WEB_BASE_STAGE ORU_WEB_BASE_CANARY ORU_WEB_BASE_LOCAL
        ORU_WEB_BASE_COCONUT ORU_WEB_BASE_CHERRY ORU_WEB_BASE_DURIAN ORU_WEB_BASE_GRAPE
        ORU_UPDATE_EMULATOR_BASE ORU_ANALYTICS_API_BASE ORU_ANALYTICS_API_BASE_LOCAL)
  # A web base is scheme, host and optional port: no path, no trailing slash.
  if(NOT "${${var}}" MATCHES "^https?://[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "${var} must look like https://host or http://host:port")
  endif()
endforeach()
