// pause.h: time as a seam. The product pauses the calling thread; the tests advance a virtual
// clock instead, so that no test sleeps and every pause is checked in exact milliseconds.
#pragma once

#include <cstdint>

// Blocks the calling thread for ms milliseconds.
void pause_ms(std::uint32_t ms);
