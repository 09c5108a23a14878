# Turns the images of a Windows icon into hicolor theme icons, one PNG for each square size the
# icon holds (the deepest colour depth of that size): <OUT_DIR>/hicolor/<n>x<n>/apps/<NAME>.png.
# Run at build time: cmake -DICOTOOL=... -DICO=... -DOUT_DIR=... -DNAME=... -P icons_from_ico.cmake
foreach(var ICOTOOL ICO OUT_DIR NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "icons_from_ico.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND "${ICOTOOL}" --list "${ICO}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "icotool cannot read ${ICO}: ${err}")
endif()

# Lines like: --icon --index=1 --width=32 --height=32 --bit-depth=32 --palette-size=0
string(REPLACE "\n" ";" lines "${listing}")
set(sizes "")
foreach(line IN LISTS lines)
  if(line MATCHES "--index=([0-9]+) --width=([0-9]+) --height=([0-9]+) --bit-depth=([0-9]+)")
    set(index "${CMAKE_MATCH_1}")
    set(width "${CMAKE_MATCH_2}")
    set(depth "${CMAKE_MATCH_4}")
    # Only square images have a place in the theme.
    if(CMAKE_MATCH_2 EQUAL CMAKE_MATCH_3)
      if(NOT DEFINED depth_${width} OR depth GREATER depth_${width})
        set(depth_${width} "${depth}")
        set(index_${width} "${index}")
      endif()
      list(APPEND sizes "${width}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES sizes)
if(NOT sizes)
  message(FATAL_ERROR "${ICO} holds no square image")
endif()

# A size the icon no longer holds must not linger from an earlier build.
file(REMOVE_RECURSE "${OUT_DIR}/hicolor")
foreach(size IN LISTS sizes)
  set(dir "${OUT_DIR}/hicolor/${size}x${size}/apps")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${ICOTOOL}" --extract --index=${index_${size}} --output=${dir}/${NAME}.png "${ICO}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${dir}/${NAME}.png")
    message(FATAL_ERROR "icotool cannot extract image ${index_${size}} of ${ICO}: ${err}")
  endif()
endforeach()
