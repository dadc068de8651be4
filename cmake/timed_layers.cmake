# timed_layers.cmake: platform layers timed call by call, for the real-time benchmark only. The
# product's own layer files are compiled unchanged but for the timed functions, which are renamed
# timed_real_<name> on the command line; tests/bench/layer_timing.cpp defines the original names,
# times each call around the real one and prints a summary when the final message is reported.

# Every function that the timing file stands in for. The sources given to updater_timed_layers
# must define all of them between them.
set(UPDATER_TIMED_FUNCTIONS
    port_open port_configure port_purge port_read port_write port_close pause_ms
    redraw_status set_progress_range set_progress_position report_final)

# updater_timed_layers(NAME SOURCE...): the platform layer sources compiled with the renames (object
# library NAME) and the timing file (object library NAME_timing); ${NAME}_OBJECTS, set for the
# caller, lists the objects of both, to link into a program in place of those sources' own.
function(updater_timed_layers name)
  set(renames "")
  foreach(function_name IN LISTS UPDATER_TIMED_FUNCTIONS)
    list(APPEND renames "${function_name}=timed_real_${function_name}")
  endforeach()
  add_library(${name} OBJECT ${ARGN})
  target_compile_definitions(${name} PRIVATE ${renames})
  target_link_libraries(${name} PUBLIC project_options)
  add_library(${name}_timing OBJECT ${PROJECT_SOURCE_DIR}/tests/bench/layer_timing.cpp)
  target_link_libraries(${name}_timing PUBLIC project_options)
  set(${name}_OBJECTS $<TARGET_OBJECTS:${name}> $<TARGET_OBJECTS:${name}_timing> PARENT_SCOPE)
endfunction()
