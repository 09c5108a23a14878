# The Windows installer's settings, from the package settings of cmake/QuorbPackage.cmake: what
# "Installed apps" shows of this build and what its installer's version resource says. Written to
# <build dir>/packaging/windows/, where packaging/windows/make-package (scripts/build-windows
# --package) takes them:
#   package.nsh     NSIS definitions: QUORB_VERSION (the launcher's four numbers, as the version
#                   resource needs them), QUORB_DISPLAY_VERSION (with the operator's suffix, as
#                   the Debian package's version), QUORB_DISPLAY_NAME, QUORB_PUBLISHER (and
#                   QUORB_RESOURCE_PUBLISHER, the same for the version resource)
#   installer-name  the installer's file name, QuorbLauncherSetup-<four-part version>.exe
#
# The display name is QuorbLauncher, followed by the package's name in brackets when an operator
# gave one of their own, so that "Installed apps" tells their build apart; the publisher is the
# name of the package's maintainer. Every build installs into the same folder under the same
# uninstall entry, as every Debian package replaces another: installing one operator's build
# replaces another's.

set(quorb_win_display_name "QuorbLauncher")
if(NOT QUORB_PACKAGE_NAME STREQUAL "quorblauncher")
  string(APPEND quorb_win_display_name " (${QUORB_PACKAGE_NAME})")
endif()
# The maintainer's form ("Name <address>") is checked above.
string(REGEX REPLACE " <[^<>]*>$" "" quorb_win_publisher "${QUORB_PACKAGE_MAINTAINER}")

# An NSIS string: '"' ends it unless escaped, and in what the installer shows or writes when it
# runs, "$" starts a variable unless doubled. (Version resource texts are made when the installer
# is built, and keep a doubled "$" doubled.)
function(quorb_nsis_string out text)
  cmake_parse_arguments(PARSE_ARGV 2 arg "RESOURCE" "" "")
  if(NOT arg_RESOURCE)
    string(REPLACE "$" "$$" text "${text}")
  endif()
  string(REPLACE "\"" "$\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

quorb_nsis_string(quorb_nsis_version "${PROJECT_VERSION}")
quorb_nsis_string(quorb_nsis_display_version "${QUORB_PACKAGE_VERSION}")
quorb_nsis_string(quorb_nsis_display_name "${quorb_win_display_name}")
quorb_nsis_string(quorb_nsis_publisher "${quorb_win_publisher}")
quorb_nsis_string(quorb_nsis_resource_publisher "${quorb_win_publisher}" RESOURCE)
set(quorb_win_out "${PROJECT_BINARY_DIR}/packaging/windows")
file(MAKE_DIRECTORY "${quorb_win_out}")
file(CONFIGURE OUTPUT "${quorb_win_out}/package.nsh" CONTENT
"; The package settings of this build (cmake/QuorbWindowsPackage.cmake).
!define QUORB_VERSION @quorb_nsis_version@
!define QUORB_DISPLAY_VERSION @quorb_nsis_display_version@
!define QUORB_DISPLAY_NAME @quorb_nsis_display_name@
!define QUORB_PUBLISHER @quorb_nsis_publisher@
!define QUORB_RESOURCE_PUBLISHER @quorb_nsis_resource_publisher@
" @ONLY)
file(CONFIGURE OUTPUT "${quorb_win_out}/installer-name" CONTENT "QuorbLauncherSetup-${PROJECT_VERSION}.exe\n")
message(STATUS "QuorbLauncher Windows package: ${quorb_win_display_name} ${QUORB_PACKAGE_VERSION}, publisher ${quorb_win_publisher}")
