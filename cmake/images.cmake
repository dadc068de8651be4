# images.cmake: supplies the eight firmware image files and embeds them as read-only data.
# By default a generator makes deterministic sample images in the build tree; with
# -DUPDATER_IMAGE_DIR=<folder> the build takes the real files from that folder and stops, naming
# the file, when one is missing or its size differs from its target's image size.

set(UPDATER_IMAGE_DIR "" CACHE PATH "Folder with the eight real firmware image files (empty: generated samples)")

# name, size in bytes: one line per image content. The sizes are the targets' image sizes.
set(UPDATER_IMAGES
    "mcu_3=524288" "mcu_5=524288" "mcu_7=524288"
    "dsp1=640584" "dsp2=422080" "video_ram=2901"
    "video_rom_57=1179648" "video_rom_3=1179648")

set(image_files "")
if(UPDATER_IMAGE_DIR)
  include(${CMAKE_CURRENT_LIST_DIR}/check_images.cmake)
  updater_check_images("${UPDATER_IMAGE_DIR}" "${UPDATER_IMAGES}")
  foreach(entry IN LISTS UPDATER_IMAGES)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(APPEND image_files "${UPDATER_IMAGE_DIR}/${name}.bin")
  endforeach()
  # A changed image file re-runs the configuration, and with it the size check.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${image_files})
else()
  set(image_dir "${CMAKE_BINARY_DIR}/images")
  foreach(entry IN LISTS UPDATER_IMAGES)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(APPEND image_files "${image_dir}/${name}.bin")
  endforeach()
  add_custom_command(
    OUTPUT ${image_files}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/catalogue/images/generate.py ${image_dir} ${UPDATER_IMAGES}
    DEPENDS ${PROJECT_SOURCE_DIR}/catalogue/images/generate.py
    COMMENT "Generating sample firmware images"
    VERBATIM)
endif()
add_custom_target(firmware_images DEPENDS ${image_files})

# One assembly file pulls every image in with .incbin, in a read-only section of the object format.
if(WIN32)
  set(IMAGE_SECTION ".section .rdata,\"dr\"")
  set(IMAGE_TRAILER "")
else()
  set(IMAGE_SECTION ".section .rodata,\"a\"")
  # No executable stack for the program because of this object.
  set(IMAGE_TRAILER ".section .note.GNU-stack,\"\",%progbits")
endif()
set(IMAGE_BODY "")
foreach(entry IN LISTS UPDATER_IMAGES)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(FIND UPDATER_IMAGES "${entry}" index)
  list(GET image_files ${index} file)
  string(APPEND IMAGE_BODY
         "    .balign 16\n    .globl updater_image_${name}\nupdater_image_${name}:\n    .incbin \"${file}\"\n")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/catalogue/images/images.S.in ${CMAKE_BINARY_DIR}/images.S @ONLY)
set(UPDATER_IMAGES_ASM ${CMAKE_BINARY_DIR}/images.S)
set_source_files_properties(${UPDATER_IMAGES_ASM} PROPERTIES OBJECT_DEPENDS "${image_files}")
