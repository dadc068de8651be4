# native.cmake: the Linux build of the tests: the simulated device and its program device-sim, and
# the POSIX platform layers. The portable core is linked with the test fakes by the tests.
include(${CMAKE_CURRENT_LIST_DIR}/posix.cmake)
add_subdirectory(sim)
