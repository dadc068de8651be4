# version.cmake: the version information in updater.exe, read back under Wine as Explorer reads it.
updater_wine_test(version_test ${CMAKE_CURRENT_LIST_DIR}/version_test.cpp)
target_link_libraries(version_test PRIVATE GTest::gtest_main version)
target_compile_definitions(
  version_test PRIVATE "UPDATER_EXE=\"$<TARGET_FILE:updater>\"" "UPDATER_VERSION=\"${PROJECT_VERSION}\""
                       UPDATER_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}u UPDATER_VERSION_MINOR=${PROJECT_VERSION_MINOR}u
                       UPDATER_VERSION_PATCH=${PROJECT_VERSION_PATCH}u)
add_dependencies(version_test updater)
