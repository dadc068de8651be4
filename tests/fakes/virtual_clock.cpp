// virtual_clock.cpp: the virtual clock and the pause that advances it instead of sleeping.

#include <atomic>

#include "serial/port/pause.h"
#include "tests/fakes/fakes.h"

namespace {
std::atomic<std::uint64_t> now_ms{0};
}

std::uint64_t virtual_now_ms() { return now_ms.load(); }
void advance_virtual_clock(std::uint64_t ms) { now_ms.fetch_add(ms); }
void reset_virtual_clock() { now_ms.store(0); }

void pause_ms(std::uint32_t ms) { advance_virtual_clock(ms); }
