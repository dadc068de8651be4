# imports.cmake: the check that a shipped Windows program is a 32-bit program of the expected kind
# (GUI or console) that imports no DLL outside a given set.
#
# Included by the Win32 tests' CMakeLists.txt for updater_imports_test(); ctest runs this same file
# as a script (cmake -DEXE=... -DOBJDUMP=... -DALLOWED_DLLS=A,B,... -DEXPECTED_FILE_TYPE=... -P
# imports.cmake). The DLL names are separated by commas: a list's semicolons would split the
# argument on the test's command line.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  string(REPLACE "," ";" allowed "${ALLOWED_DLLS}")
  get_filename_component(program "${EXE}" NAME)
  execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed: ${status}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${headers}")
  if(NOT lines)
    message(FATAL_ERROR "no imported DLL found in ${EXE}")
  endif()
  set(foreign "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "DLL Name: *" "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOUPPER "${dll}" upper)
    string(REGEX REPLACE "\\.DLL$" "" stem "${upper}")
    message(STATUS "imports ${dll}")
    if(NOT stem IN_LIST allowed)
      list(APPEND foreign "${dll}")
    endif()
  endforeach()
  if(foreign)
    message(FATAL_ERROR "${program} imports DLLs outside ${allowed}: ${foreign}")
  endif()
  execute_process(COMMAND file -b ${EXE} OUTPUT_VARIABLE type RESULT_VARIABLE status)
  string(FIND "${type}" "${EXPECTED_FILE_TYPE}" at)
  if(NOT status EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "${program} is \"${type}\", not \"${EXPECTED_FILE_TYPE}\"")
  endif()
  return()
endif()

find_program(UPDATER_OBJDUMP NAMES i686-w64-mingw32-objdump REQUIRED)
set(UPDATER_IMPORTS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# updater_imports_test(NAME TARGET FILE_TYPE DLL...): the test NAME, that the program TARGET builds
# is of FILE_TYPE (as file(1) names it) and imports only the DLLs given (their names without
# ".dll", in capitals).
function(updater_imports_test name target file_type)
  list(JOIN ARGN "," allowed)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DOBJDUMP=${UPDATER_OBJDUMP}
                   -DALLOWED_DLLS=${allowed} "-DEXPECTED_FILE_TYPE=${file_type}" -P ${UPDATER_IMPORTS_SCRIPT})
endfunction()
