// virtual_pause.cpp: the pause of pause.h for the tests: it advances the virtual clock instead of
// sleeping.

#include "serial/port/pause.h"
#include "tests/fakes/fakes.h"

void pause_ms(std::uint32_t ms) { advance_virtual_clock(ms); }
