# classic_look.cmake: the prefixes of the Win32 tests draw as Windows does for a program without a
# manifest (scripts/wine-run turns Wine's visual theme off): one test program, run in each of them.

updater_wine_test(classic_look_test ${CMAKE_CURRENT_LIST_DIR}/classic_look_test.cpp)
target_link_libraries(classic_look_test PRIVATE GTest::gtest_main comctl32 uxtheme gdi32)
# On a private virtual display each (an empty DISPLAY makes scripts/wine-run start one). The layers'
# prefix is taken in turns with its other tests, whose server restarts would end this program.
set_tests_properties(classic_look_test PROPERTIES ENVIRONMENT "WINEPREFIX=${UPDATER_WINDOW_PREFIX};DISPLAY=")
add_test(NAME classic_look_layers_test COMMAND classic_look_test)
set_tests_properties(classic_look_layers_test PROPERTIES ENVIRONMENT "WINEPREFIX=${UPDATER_LAYERS_PREFIX};DISPLAY="
                                                         RESOURCE_LOCK ${UPDATER_LAYERS_LOCK}
                                                         TIMEOUT ${UPDATER_LAYERS_TIMEOUT_S})
