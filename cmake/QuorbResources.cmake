# Compiling resource scripts and embedding the compiled bytes in an executable's ".rsrc" section,
# where the platform layer's resource reader finds them.

find_program(QUORB_WINDRES NAMES x86_64-w64-mingw32-windres REQUIRED
  DOC "resource compiler (Debian package binutils-mingw-w64-x86-64)")
find_program(QUORB_CPP NAMES cpp REQUIRED DOC "C preprocessor for the resource compiler")

# quorb_compile_resources(<rc file> <res file> [DEPENDS files...])
function(quorb_compile_resources rc_file res_file)
  cmake_parse_arguments(ARG "" "" "DEPENDS;INCLUDES" ${ARGN})
  get_filename_component(rc_dir "${rc_file}" DIRECTORY)
  set(include_args "--include-dir=${rc_dir}")
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND include_args "--include-dir=${dir}")
  endforeach()
  add_custom_command(
    OUTPUT "${res_file}"
    COMMAND "${QUORB_WINDRES}" --preprocessor=${QUORB_CPP} --preprocessor-arg=-E
            --preprocessor-arg=-DRC_INVOKED ${include_args} -O res -c 65001 "${rc_file}" "${res_file}"
    DEPENDS "${rc_file}" ${ARG_DEPENDS}
    WORKING_DIRECTORY "${rc_dir}"
    COMMENT "Compiling resources ${rc_file}"
    VERBATIM)
endfunction()

# quorb_embed_resources(<target> <res file> [SYMBOL <name>])
# Adds an assembler source that places the .res bytes in section ".rsrc" of <target>; with
# SYMBOL, <name>_begin and <name>_end mark them for the program's own use.
function(quorb_embed_resources target res_file)
  cmake_parse_arguments(ARG "" "SYMBOL" "" ${ARGN})
  get_filename_component(res_name "${res_file}" NAME_WE)
  set(asm_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_${res_name}_rsrc.S")
  if(ARG_SYMBOL)
    set(begin_label ".globl ${ARG_SYMBOL}_begin\n${ARG_SYMBOL}_begin:\n")
    set(end_label ".globl ${ARG_SYMBOL}_end\n${ARG_SYMBOL}_end:\n")
  else()
    set(begin_label "")
    set(end_label "")
  endif()
  file(GENERATE OUTPUT "${asm_file}" CONTENT
"    .section .rsrc,\"a\"
    .balign 4
${begin_label}    .incbin \"${res_file}\"
${end_label}    .section .note.GNU-stack,\"\",@progbits
")
  set_source_files_properties("${asm_file}" PROPERTIES OBJECT_DEPENDS "${res_file}" GENERATED TRUE)
  target_sources(${target} PRIVATE "${asm_file}")
  add_custom_target(${target}_${res_name}_res DEPENDS "${res_file}")
  add_dependencies(${target} ${target}_${res_name}_res)
endfunction()

# quorb_add_version_resource(<target> "<a>,<b>,<c>,<d>")
# Stamps a file version (and the same product version) onto any executable.
function(quorb_add_version_resource target version)
  string(REPLACE "," ", " version_text "${version}")
  set(rc_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
  set(res_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.res")
  file(GENERATE OUTPUT "${rc_file}" CONTENT
"#pragma code_page(65001)
LANGUAGE 0, 1
1 VERSIONINFO
FILEVERSION ${version}
PRODUCTVERSION ${version}
FILEOS 0x40004
FILETYPE 0x1
BEGIN
    BLOCK \"StringFileInfo\"
    BEGIN
        BLOCK \"040004b0\"
        BEGIN
            VALUE \"FileVersion\", \"${version_text}\"
            VALUE \"ProductVersion\", \"${version_text}\"
            VALUE \"OriginalFilename\", \"$<TARGET_FILE_NAME:${target}>\"
        END
    END
    BLOCK \"VarFileInfo\"
    BEGIN
        VALUE \"Translation\", 0x400, 1200
    END
END
")
  quorb_compile_resources("${rc_file}" "${res_file}")
  quorb_embed_resources(${target} "${res_file}")
endfunction()
