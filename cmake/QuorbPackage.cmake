# Installation, and the Debian package that CPack makes of it (`cpack -G DEB` in the build folder).
#
# The package holds the launcher and quorb-sign in bin/, the GTK module in lib/quorb/ (where the
# launcher looks for it: ../lib/quorb from its own folder), the manual pages, a desktop entry with
# the icon of the resources, and in share/doc/<package>/ the README, a machine-readable copyright
# file and the changelog. The files the package needs beside the built programs are in packaging/.
#
# Each operator builds a launcher for their own server, so the package's name, the suffix of its
# version and its maintainer are settings of the build (below). All builds provide, conflict with
# and replace the virtual package quorb-launcher, since they install the same files: installing
# one operator's package removes another's. A Windows build takes the same settings for its
# installer.

set(QUORB_PACKAGE_NAME "quorblauncher" CACHE STRING
  "Name of the Debian package (lower-case letters, digits, '+', '-' and '.')")
set(QUORB_PACKAGE_VERSION_SUFFIX "" CACHE STRING
  "Appended to the package version as <version>+<suffix>, to tell an operator's build apart (letters, digits, '.', '+', '~'); empty: none")
set(QUORB_PACKAGE_MAINTAINER "QuorbLauncher developers <quorblauncher@users.noreply.invalid>" CACHE STRING
  "Maintainer of the Debian package, as 'Name <address>'")
option(QUORB_HARDENING "Compile what is installed with Debian's default hardening flags" ON)

set(quorb_virtual_package "quorb-launcher")
if(NOT QUORB_PACKAGE_NAME MATCHES "^[a-z0-9][a-z0-9.+-]+$")
  message(FATAL_ERROR "QUORB_PACKAGE_NAME must be a Debian package name (two or more of a-z, 0-9, '+', '-', '.', "
    "starting with a letter or digit), not '${QUORB_PACKAGE_NAME}'")
endif()
if(QUORB_PACKAGE_NAME STREQUAL quorb_virtual_package)
  message(FATAL_ERROR "QUORB_PACKAGE_NAME cannot be '${quorb_virtual_package}', the virtual package every build provides")
endif()
# No '-': the package is native, and a '-' would start a Debian revision. No ':' either (an epoch).
if(NOT QUORB_PACKAGE_VERSION_SUFFIX MATCHES "^[A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "QUORB_PACKAGE_VERSION_SUFFIX may hold only letters, digits, '.', '+' and '~', "
    "not '${QUORB_PACKAGE_VERSION_SUFFIX}'")
endif()
if(NOT QUORB_PACKAGE_MAINTAINER MATCHES "^[^<>@\n]*[^<>@ \n] <[^<>@ \n]+@[^<>@ \n]+\\.[^<>@ \n]+>$")
  message(FATAL_ERROR "QUORB_PACKAGE_MAINTAINER must be 'Name <user@host.domain>', not '${QUORB_PACKAGE_MAINTAINER}'")
endif()
if(QUORB_PACKAGE_MAINTAINER MATCHES "@localhost[>.]|@[^>]*\\.localdomain>")
  message(FATAL_ERROR "QUORB_PACKAGE_MAINTAINER must be an address mail can reach, not one on this machine: "
    "'${QUORB_PACKAGE_MAINTAINER}'")
endif()

set(QUORB_PACKAGE_VERSION "${PROJECT_VERSION}")
if(NOT QUORB_PACKAGE_VERSION_SUFFIX STREQUAL "")
  string(APPEND QUORB_PACKAGE_VERSION "+${QUORB_PACKAGE_VERSION_SUFFIX}")
endif()
message(STATUS "QuorbLauncher package: ${QUORB_PACKAGE_NAME} ${QUORB_PACKAGE_VERSION}, maintainer ${QUORB_PACKAGE_MAINTAINER}")

# A Windows build makes its installer from the same settings (cmake/QuorbWindowsPackage.cmake),
# and no Debian package.
if(WIN32)
  include(cmake/QuorbWindowsPackage.cmake)
  return()
endif()

include(GNUInstallDirs)

# --- Hardening ------------------------------------------------------------------------------------
# What Debian's dpkg-buildflags gives with hardening=+all: a stack protector, checked libc calls
# (they need optimization, so not in Debug builds) and a relocation table that is read-only once
# every symbol is bound at start (-z relro -z now; the launcher has some 160 functions to bind, a
# cost not to be seen against the loading of libcurl and libcrypto). Applied to every target of
# the top folder, which holds all that is installed; the fuzzing build keeps its own instrumentation.
if(QUORB_HARDENING AND NOT QUORB_FUZZ)
  get_property(quorb_targets DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)
  set(quorb_fortify "")
  if(NOT CMAKE_C_FLAGS MATCHES "_FORTIFY_SOURCE" AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    set(quorb_fortify "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
  endif()
  foreach(target IN LISTS quorb_targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE -fstack-protector-strong ${quorb_fortify})
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
        target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
      endif()
    endif()
  endforeach()
endif()

# --- The files beside the programs, made at build time -------------------------------------------
find_program(QUORB_GZIP NAMES gzip REQUIRED DOC "gzip, for the manual pages and the changelog")
find_program(QUORB_ICOTOOL NAMES icotool REQUIRED DOC "icotool (Debian package icoutils): the icon's PNG images")

set(quorb_pkg_src "${PROJECT_SOURCE_DIR}/packaging")
set(quorb_pkg_out "${PROJECT_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${quorb_pkg_out}/gz")
# Read below with file(READ): a change to them configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${quorb_pkg_src}/changelog.in" "${quorb_pkg_src}/changelog-build.in" "${quorb_pkg_src}/description.in")

# Writes <path> only when its content changes, so that nothing depending on it rebuilds needlessly.
function(quorb_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

# The changelog: the project's own entries, and on top, for a build with a version suffix, an
# entry of that build naming its server and publisher. That entry's date stays as long as those
# settings do (it honours SOURCE_DATE_EPOCH).
set(quorb_build_key "${QUORB_PACKAGE_NAME}|${QUORB_PACKAGE_VERSION}|${QUORB_PACKAGE_MAINTAINER}|${QUORB_DOWNLOAD_ORIGIN}|${QUORB_SETUP_PUBLISHER}")
if(NOT QUORB_PACKAGE_BUILD_KEY STREQUAL quorb_build_key OR NOT QUORB_PACKAGE_BUILD_DATE)
  string(TIMESTAMP quorb_now "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(QUORB_PACKAGE_BUILD_DATE "${quorb_now}" CACHE INTERNAL "Date of the changelog entry of this build")
  set(QUORB_PACKAGE_BUILD_KEY "${quorb_build_key}" CACHE INTERNAL "The settings that date is for")
endif()
file(READ "${quorb_pkg_src}/changelog.in" quorb_changelog)
string(CONFIGURE "${quorb_changelog}" quorb_changelog @ONLY)
if(NOT quorb_changelog MATCHES "^[^ ]+ \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog.in does not start with a changelog entry")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(WARNING "packaging/changelog.in has no entry for version ${PROJECT_VERSION} on top (it starts with "
    "${CMAKE_MATCH_1}); the package's changelog will not match its version until it has one")
endif()
if(NOT QUORB_PACKAGE_VERSION_SUFFIX STREQUAL "")
  file(READ "${quorb_pkg_src}/changelog-build.in" quorb_build_entry)
  string(CONFIGURE "${quorb_build_entry}" quorb_build_entry @ONLY)
  string(PREPEND quorb_changelog "${quorb_build_entry}")
endif()
quorb_write_if_changed("${quorb_pkg_out}/changelog" "${quorb_changelog}")

# The extended description, naming the server and the publisher of this build.
file(READ "${quorb_pkg_src}/description.in" quorb_description)
string(CONFIGURE "${quorb_description}" quorb_description @ONLY)
string(STRIP "${quorb_description}" quorb_description)

# The manual pages name the server and the publisher compiled in; in roff a backslash is written
# \e, and a double quote inside a quoted argument "".
string(REPLACE "\\" "\\e" QUORB_MAN_ORIGIN "${QUORB_DOWNLOAD_ORIGIN}")
string(REPLACE "\"" "\"\"" QUORB_MAN_ORIGIN "${QUORB_MAN_ORIGIN}")
string(REPLACE "\\" "\\e" QUORB_MAN_PUBLISHER "${QUORB_SETUP_PUBLISHER}")
string(REPLACE "\"" "\"\"" QUORB_MAN_PUBLISHER "${QUORB_MAN_PUBLISHER}")
set(quorb_man_pages QuorbLauncher.1 quorb-sign.1)
foreach(page IN LISTS quorb_man_pages)
  configure_file("${quorb_pkg_src}/${page}.in" "${quorb_pkg_out}/${page}" @ONLY)
endforeach()

# gzip -9n, as Debian wants them: best compression, and no file name or time in the header.
set(quorb_gz_files "")
foreach(file IN LISTS quorb_man_pages ITEMS changelog)
  set(gz "${quorb_pkg_out}/gz/${file}.gz")
  add_custom_command(OUTPUT "${gz}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${quorb_pkg_out}/${file}" "${quorb_pkg_out}/gz/${file}"
    COMMAND "${QUORB_GZIP}" -9nf "${quorb_pkg_out}/gz/${file}"
    DEPENDS "${quorb_pkg_out}/${file}"
    COMMENT "Compressing ${file}"
    VERBATIM)
  list(APPEND quorb_gz_files "${gz}")
endforeach()

# The icon of the resources, as PNG images for the icon theme.
set(quorb_icon_stamp "${quorb_pkg_out}/icons.stamp")
add_custom_command(OUTPUT "${quorb_icon_stamp}"
  COMMAND "${CMAKE_COMMAND}" "-DICOTOOL=${QUORB_ICOTOOL}" "-DICO=${PROJECT_SOURCE_DIR}/res/QuorbLauncher.ico"
          "-DOUT_DIR=${quorb_pkg_out}/icons" -DNAME=quorblauncher -P "${quorb_pkg_src}/icons_from_ico.cmake"
  COMMAND "${CMAKE_COMMAND}" -E touch "${quorb_icon_stamp}"
  DEPENDS "${PROJECT_SOURCE_DIR}/res/QuorbLauncher.ico" "${quorb_pkg_src}/icons_from_ico.cmake"
  COMMENT "Converting the icon to PNG"
  VERBATIM)
add_custom_target(quorb_package_files ALL DEPENDS ${quorb_gz_files} "${quorb_icon_stamp}")

# --- Installation ----------------------------------------------------------------------------------
# Folders 0755 whatever the umask; files 0644 unless they are programs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(quorb_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(quorb_doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUORB_PACKAGE_NAME}")

install(TARGETS QuorbLauncher quorb-sign RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# The one place the launcher looks for it: QUORB_UI_MODULE_FOLDER from its own folder (bin/), as
# the build compiled it in. A shared object is loaded, not run: no execute bit (Debian policy 8.1).
install(TARGETS quorb_gtk_ui LIBRARY DESTINATION "${QUORB_UI_MODULE_INSTALL_DIR}" PERMISSIONS ${quorb_file_permissions})
install(FILES README.md "${quorb_pkg_src}/copyright" "${quorb_pkg_out}/gz/changelog.gz"
  DESTINATION "${quorb_doc_dir}" PERMISSIONS ${quorb_file_permissions})
install(FILES "${quorb_pkg_out}/gz/QuorbLauncher.1.gz" "${quorb_pkg_out}/gz/quorb-sign.1.gz"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" PERMISSIONS ${quorb_file_permissions})
install(FILES "${quorb_pkg_src}/quorblauncher.desktop"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/applications" PERMISSIONS ${quorb_file_permissions})
install(DIRECTORY "${quorb_pkg_out}/icons/hicolor"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/icons" FILE_PERMISSIONS ${quorb_file_permissions})

# --- The Debian package ---------------------------------------------------------------------------
set(CPACK_GENERATOR "DEB")
# The values reach CPack as they are (the description quotes the publisher's name).
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME "${QUORB_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "QuorbLauncher developers")
set(CPACK_PACKAGE_CONTACT "${QUORB_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${QUORB_PACKAGE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher that keeps the Korvimbale client up to date")
set(CPACK_PACKAGE_DESCRIPTION "${quorb_description}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Depends: what dpkg-shlibdeps finds that the programs and the GTK module need (libc6 at the
# version of the newest symbol used, libcurl4, libssl3, GTK 3 ...), computed by
# packaging/deb_prebuild.cmake rather than by CPACK_DEBIAN_PACKAGE_SHLIBDEPS (that file says why).
# GTK is a Depends, not a Recommends: the package puts the launcher in the desktop's menu, and
# started from there without GTK it would show nothing at all, neither its dialog nor why a run
# failed (standard error goes nowhere); and the client it starts is a graphical program, so GTK is
# there wherever the package is of use. One relation beyond the symbols: CURLOPT_PROTOCOLS_STR,
# which keeps downloads to http and https, is an option value that dpkg-shlibdeps cannot see, and
# came with libcurl 7.85.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85)")
set(CPACK_PRE_BUILD_SCRIPTS "${quorb_pkg_src}/deb_prebuild.cmake")
set(CPACK_QUORB_STRIP "${CMAKE_STRIP}")
set(CPACK_DEBIAN_PACKAGE_PROVIDES "${quorb_virtual_package}")
set(CPACK_DEBIAN_PACKAGE_CONFLICTS "${quorb_virtual_package}")
set(CPACK_DEBIAN_PACKAGE_REPLACES "${quorb_virtual_package}")
# The programs and the module without their symbol tables (and, by deb_prebuild.cmake, without
# the compiler's notes).
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)
