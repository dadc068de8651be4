# window.cmake: the updater's window read back from the running updater.exe under Wine, and the
# check that updater.exe is a 32-bit GUI program importing only system DLLs (imports.cmake).

# The DLLs that every 32-bit Windows has; updater.exe may import nothing else.
updater_imports_test(updater_imports updater "PE32 executable (GUI) Intel 80386" KERNEL32 USER32 GDI32 ADVAPI32
                     COMCTL32 MSVCRT)

# The window test starts updater.exe itself, so it needs its path and a build of it. It runs in a
# prefix of its own, since it deletes and rewrites the updater's key, and on a private virtual
# display (an empty DISPLAY makes scripts/wine-run start one), where no window manager moves windows.
updater_wine_test(window_test ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp)
target_link_libraries(window_test PRIVATE GTest::gtest_main)
target_compile_definitions(window_test PRIVATE "UPDATER_EXE=\"$<TARGET_FILE:updater>\"")
add_dependencies(window_test updater)
set(UPDATER_WINDOW_PREFIX ${CMAKE_BINARY_DIR}/wineprefix-window)
set_tests_properties(window_test PROPERTIES ENVIRONMENT "WINEPREFIX=${UPDATER_WINDOW_PREFIX};DISPLAY="
                                            TIMEOUT 600)
