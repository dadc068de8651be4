# image_folder_test.cmake: configures the project against a folder of image files, one of them of
# the wrong size or missing, and expects the configuration to stop naming that file and the sizes.
# Run by ctest: cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -DIMAGES=<name=size,...>
#   -P image_folder_test.cmake
# IMAGES is the build's own table of image files and sizes, joined with commas.

string(REPLACE "," ";" sizes "${IMAGES}")

# Writes the eight files into dir, with `odd` (a name) given `odd_size` bytes, or left out when
# odd_size is "missing".
function(make_folder dir odd odd_size)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  foreach(entry IN LISTS sizes)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 size)
    if(name STREQUAL odd)
      if(odd_size STREQUAL "missing")
        continue()
      endif()
      set(size ${odd_size})
    endif()
    string(REPEAT "x" ${size} content)
    file(WRITE ${dir}/${name}.bin "${content}")
  endforeach()
endfunction()

function(expect_stop odd odd_size expected)
  set(dir ${WORK_DIR}/images-${odd})
  make_folder(${dir} ${odd} ${odd_size})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build-${odd} -DUPDATER_IMAGE_DIR=${dir}
                          -DUPDATER_TESTS=OFF
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result EQUAL 0)
    message(FATAL_ERROR "configuring with ${odd} of ${odd_size} bytes did not stop")
  endif()
  string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")
  if(NOT err MATCHES "${expected}")
    message(FATAL_ERROR "configuring with ${odd} of ${odd_size} bytes said: ${err}\nexpected: ${expected}")
  endif()
endfunction()

expect_stop(dsp2 422079 "images-dsp2/dsp2.bin has 422079 bytes; its target needs exactly 422080 bytes")
expect_stop(video_ram 2902 "images-video_ram/video_ram.bin has 2902 bytes; its target needs exactly 2901 bytes")
expect_stop(mcu_7 missing "images-mcu_7/mcu_7.bin is missing \\(its target needs 524288 bytes\\)")
message(STATUS "every wrong image folder stopped the configuration")
