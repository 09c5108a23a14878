# Compiling resource scripts and embedding the compiled bytes in an executable's ".rsrc" section,
# where the platform layer's resource reader finds them.

find_program(QUORB_WINDRES NAMES x86_64-w64-mingw32-windres REQUIRED
  DOC "resource compiler (Debian package binutils-mingw-w64-x86-64)")
find_program(QUORB_CPP NAMES cpp REQUIRED DOC "C preprocessor for the resource compiler")

# quorb_compile_resources(<rc file> <res file> [DEPENDS files...] [INCLUDES dirs...] [DEFINES names...])
function(quorb_compile_resources rc_file res_file)
  cmake_parse_arguments(ARG "" "" "DEPENDS;INCLUDES;DEFINES" ${ARGN})
  get_filename_component(rc_dir "${rc_file}" DIRECTORY)
  set(include_args "--include-dir=${rc_dir}")
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND include_args "--include-dir=${dir}")
  endforeach()
  foreach(define IN LISTS ARG_DEFINES)
    list(APPEND include_args "--preprocessor-arg=-D${define}")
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
# Windows: the .res is converted into an object file and linked as any Windows program's resources
# (the system's resource loader finds them; SYMBOL is not needed). A library passes it on to each
# executable that links it, since an archive member that nothing refers to would not be linked.
function(quorb_embed_resources target res_file)
  cmake_parse_arguments(ARG "" "SYMBOL" "" ${ARGN})
  get_filename_component(res_name "${res_file}" NAME_WE)
  if(WIN32)
    set(obj_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_${res_name}_rsrc.obj")
    add_custom_command(
      OUTPUT "${obj_file}"
      COMMAND "${QUORB_WINDRES}" -J res -O coff -i "${res_file}" -o "${obj_file}"
      DEPENDS "${res_file}"
      COMMENT "Linking resources ${res_file} as an object"
      VERBATIM)
    add_custom_target(${target}_${res_name}_res DEPENDS "${obj_file}")
    add_dependencies(${target} ${target}_${res_name}_res)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      set_source_files_properties("${obj_file}" TARGET_DIRECTORY ${target} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
      target_sources(${target} INTERFACE "${obj_file}")
    else()
      set_source_files_properties("${obj_file}" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
      target_sources(${target} PRIVATE "${obj_file}")
    endif()
    return()
  endif()
  # A C or C++ source holding only assembler directives, so that any project can use this: one
  # written in C or C++ alone has not enabled the assembler.
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if("C" IN_LIST languages)
    set(source_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_${res_name}_rsrc.c")
  else()
    set(source_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_${res_name}_rsrc.cpp")
  endif()
  if(ARG_SYMBOL)
    set(begin_label "    \".globl ${ARG_SYMBOL}_begin\\n${ARG_SYMBOL}_begin:\\n\"\n")
    set(end_label "    \".globl ${ARG_SYMBOL}_end\\n${ARG_SYMBOL}_end:\\n\"\n")
  else()
    set(begin_label "")
    set(end_label "")
  endif()
  string(REPLACE "\\" "\\\\" res_path "${res_file}")
  string(REPLACE "\"" "\\\\\\\"" res_path "${res_path}")
  file(GENERATE OUTPUT "${source_file}" CONTENT
"/* The compiled resources of ${target}, in the section where the resource reader looks. */
__asm__(
    \".pushsection .rsrc,\\\"a\\\"\\n.balign 4\\n\"
${begin_label}    \".incbin \\\"${res_path}\\\"\\n\"
${end_label}    \".popsection\\n\");
")
  set_source_files_properties("${source_file}" PROPERTIES OBJECT_DEPENDS "${res_file}" GENERATED TRUE)
  target_sources(${target} PRIVATE "${source_file}")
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
