# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files of the Debian package, before the
# package is made; does what dh_strip and dh_shlibdeps do for a package built the Debian way.
#
# 1. Strips the sections that only name the compiler (.comment, .note) from every ELF file, on
#    top of the symbol tables CPACK_STRIP_FILES removed.
# 2. Computes Depends with dpkg-shlibdeps (dpkg-dev) over every ELF file: the library packages, at
#    the version of the newest symbol used. CPack's own CPACK_DEBIAN_PACKAGE_SHLIBDEPS does the
#    same, but also writes postinst and postrm scripts that run ldconfig for any shared object
#    under /usr/lib; the GTK module in /usr/lib/quorb is no library the dynamic linker looks up,
#    and lintian rightly warns on such scripts (maintscript-calls-ldconfig). The relations already
#    in CPACK_DEBIAN_PACKAGE_DEPENDS stay; of two on the same package, the stronger one is kept.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_DIRECTORY}")

file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
set(elf_files "")
foreach(file IN LISTS staged)
  if(NOT IS_SYMLINK "${root}/${file}")
    file(READ "${root}/${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND elf_files "${file}")
    endif()
  endif()
endforeach()
if(NOT elf_files)
  message(FATAL_ERROR "deb_prebuild: no ELF file in ${root}")
endif()

foreach(file IN LISTS elf_files)
  execute_process(COMMAND "${CPACK_QUORB_STRIP}" --remove-section=.comment --remove-section=.note "${file}"
    WORKING_DIRECTORY "${root}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "deb_prebuild: cannot strip ${file}: ${err}")
  endif()
endforeach()

find_program(QUORB_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(QUORB_DPKG dpkg)
if(NOT QUORB_DPKG_SHLIBDEPS OR NOT QUORB_DPKG)
  message(FATAL_ERROR "deb_prebuild: the Debian package needs dpkg-shlibdeps (Debian package dpkg-dev)")
endif()
# dpkg-shlibdeps reads debian/control, and finds the package's own files by its DEBIAN folder.
foreach(dir debian DEBIAN)
  if(EXISTS "${root}/${dir}")
    message(FATAL_ERROR "deb_prebuild: the package must not hold a top-level ${dir}/")
  endif()
endforeach()
file(WRITE "${root}/debian/control" "")
file(MAKE_DIRECTORY "${root}/DEBIAN")
list(TRANSFORM elf_files PREPEND "${root}/" OUTPUT_VARIABLE elf_paths)
execute_process(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C "${QUORB_DPKG_SHLIBDEPS}" -O ${elf_paths}
  WORKING_DIRECTORY "${root}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(REMOVE_RECURSE "${root}/debian" "${root}/DEBIAN")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "deb_prebuild: dpkg-shlibdeps failed on ${elf_files}:\n${err}")
endif()
if(err)
  # Its warnings name real faults, such as a library linked but not used.
  message(WARNING "deb_prebuild: dpkg-shlibdeps: ${err}")
endif()
if(NOT out MATCHES "(^|\n)shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "deb_prebuild: dpkg-shlibdeps printed no dependencies: ${out}")
endif()
string(REPLACE ", " ";" computed "${CMAKE_MATCH_2}")
string(REPLACE ", " ";" given "${CPACK_DEBIAN_PACKAGE_DEPENDS}")

# The version of a relation "<package> (>= <version>)", or "" for any other form.
function(quorb_relation relation name_var version_var)
  if(relation MATCHES "^([a-z0-9][a-z0-9.+-]+) \\(>= ([^)]+)\\)$")
    set(${name_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    set(${version_var} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  else()
    set(${name_var} "" PARENT_SCOPE)
    set(${version_var} "" PARENT_SCOPE)
  endif()
endfunction()

set(depends "")
foreach(relation IN LISTS computed)
  quorb_relation("${relation}" name version)
  set(keep TRUE)
  foreach(other IN LISTS given)
    quorb_relation("${other}" other_name other_version)
    if(name AND name STREQUAL other_name)
      execute_process(COMMAND "${QUORB_DPKG}" --compare-versions "${other_version}" ge "${version}"
        RESULT_VARIABLE not_weaker)
      if(not_weaker EQUAL 0)
        set(keep FALSE)
      else()
        list(REMOVE_ITEM given "${other}")
      endif()
    endif()
  endforeach()
  if(keep)
    list(APPEND depends "${relation}")
  endif()
endforeach()
list(APPEND depends ${given})
list(SORT depends)
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
