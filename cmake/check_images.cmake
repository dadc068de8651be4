# check_images.cmake: stops the configuration when a supplied firmware image is missing or has
# another size than its target needs.

function(updater_check_images dir images)
  foreach(entry IN LISTS images)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 size)
    set(file "${dir}/${name}.bin")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "firmware image ${file} is missing (its target needs ${size} bytes)")
    endif()
    file(SIZE "${file}" actual)
    if(NOT actual EQUAL size)
      message(FATAL_ERROR "firmware image ${file} has ${actual} bytes; its target needs exactly ${size} bytes")
    endif()
  endforeach()
endfunction()
