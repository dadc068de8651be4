# native.cmake: the Linux build: the simulated device and its program device-sim. The portable
# core is linked with the test fakes by the tests.
add_subdirectory(sim)
