# window.cmake: the updater's window read back from the running updater.exe under Wine, and the
# check that updater.exe is a 32-bit GUI program importing only system DLLs.
#
# Included by the Win32 tests' CMakeLists.txt; ctest also runs this same file as a script
# (cmake -DUPDATER_EXE=... -DOBJDUMP=... -P window.cmake), which is the import check below.

# The DLLs that every 32-bit Windows has; updater.exe may import nothing else.
set(SYSTEM_DLLS KERNEL32 USER32 GDI32 ADVAPI32 COMCTL32 MSVCRT)
set(EXPECTED_FILE_TYPE "PE32 executable (GUI) Intel 80386")

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  execute_process(COMMAND ${OBJDUMP} -p ${UPDATER_EXE} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${UPDATER_EXE} failed: ${status}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${headers}")
  if(NOT lines)
    message(FATAL_ERROR "no imported DLL found in ${UPDATER_EXE}")
  endif()
  set(foreign "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "DLL Name: *" "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOUPPER "${dll}" upper)
    string(REGEX REPLACE "\\.DLL$" "" stem "${upper}")
    message(STATUS "imports ${dll}")
    if(NOT stem IN_LIST SYSTEM_DLLS)
      list(APPEND foreign "${dll}")
    endif()
  endforeach()
  if(foreign)
    message(FATAL_ERROR "updater.exe imports DLLs outside the system set: ${foreign}")
  endif()
  execute_process(COMMAND file -b ${UPDATER_EXE} OUTPUT_VARIABLE type RESULT_VARIABLE status)
  string(FIND "${type}" "${EXPECTED_FILE_TYPE}" at)
  if(NOT status EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "updater.exe is \"${type}\", not \"${EXPECTED_FILE_TYPE}\"")
  endif()
  return()
endif()

find_program(UPDATER_OBJDUMP NAMES i686-w64-mingw32-objdump REQUIRED)
add_test(NAME updater_imports
         COMMAND ${CMAKE_COMMAND} -DUPDATER_EXE=$<TARGET_FILE:updater> -DOBJDUMP=${UPDATER_OBJDUMP} -P
                 ${CMAKE_CURRENT_LIST_FILE})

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
