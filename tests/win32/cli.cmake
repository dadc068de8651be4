# cli.cmake: the check that updater-cli.exe is a 32-bit console program that imports only system
# DLLs, and no USER32 or GDI32: the command-line program has no window code; and its options parsed
# by mingw-w64's getopt_long under Wine.
#
# Included by the Win32 tests' CMakeLists.txt; ctest runs this same file as a script
# (cmake -DUPDATER_CLI_EXE=... -DOBJDUMP=... -P cli.cmake).

set(CLI_DLLS KERNEL32 ADVAPI32 MSVCRT)
set(EXPECTED_FILE_TYPE "PE32 executable (console) Intel 80386")

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  execute_process(COMMAND ${OBJDUMP} -p ${UPDATER_CLI_EXE} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${UPDATER_CLI_EXE} failed: ${status}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${headers}")
  if(NOT lines)
    message(FATAL_ERROR "no imported DLL found in ${UPDATER_CLI_EXE}")
  endif()
  set(foreign "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "DLL Name: *" "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOUPPER "${dll}" upper)
    string(REGEX REPLACE "\\.DLL$" "" stem "${upper}")
    message(STATUS "imports ${dll}")
    if(NOT stem IN_LIST CLI_DLLS)
      list(APPEND foreign "${dll}")
    endif()
  endforeach()
  if(foreign)
    message(FATAL_ERROR "updater-cli.exe imports DLLs outside ${CLI_DLLS}: ${foreign}")
  endif()
  execute_process(COMMAND file -b ${UPDATER_CLI_EXE} OUTPUT_VARIABLE type RESULT_VARIABLE status)
  string(FIND "${type}" "${EXPECTED_FILE_TYPE}" at)
  if(NOT status EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "updater-cli.exe is \"${type}\", not \"${EXPECTED_FILE_TYPE}\"")
  endif()
  return()
endif()

find_program(UPDATER_OBJDUMP NAMES i686-w64-mingw32-objdump REQUIRED)
add_test(NAME updater_cli_imports
         COMMAND ${CMAKE_COMMAND} -DUPDATER_CLI_EXE=$<TARGET_FILE:updater-cli> -DOBJDUMP=${UPDATER_OBJDUMP} -P
                 ${CMAKE_CURRENT_LIST_FILE})

# The options with mingw-w64's getopt_long, which answers some refusals otherwise than glibc's.
updater_wine_test(cli_options_test ${PROJECT_SOURCE_DIR}/tests/cli/cli_options_test.cpp
                  ${PROJECT_SOURCE_DIR}/app/cli_options.cpp)
target_link_libraries(cli_options_test PRIVATE GTest::gtest_main)
