# posix.cmake: the POSIX platform layers: the serial port with its map of the 15 port names, the
# pause, and the file store of the resume record. The Linux program links them; the native tests
# link them to test them against pseudo-terminals and real files.
add_library(updater_posix OBJECT
  ${PROJECT_SOURCE_DIR}/serial/port/port_posix.cpp
  ${PROJECT_SOURCE_DIR}/serial/port/port_map.cpp
  ${PROJECT_SOURCE_DIR}/serial/port/port_search_linux.cpp
  ${PROJECT_SOURCE_DIR}/serial/port/pause_posix.cpp
  ${PROJECT_SOURCE_DIR}/control/store/config_home_posix.cpp
  ${PROJECT_SOURCE_DIR}/control/store/store_file.cpp)
target_link_libraries(updater_posix PUBLIC project_options)
