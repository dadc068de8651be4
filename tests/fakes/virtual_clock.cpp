// virtual_clock.cpp: the virtual clock that the fake port's reads and the fake pause advance.

#include <atomic>

#include "tests/fakes/fakes.h"

namespace {
std::atomic<std::uint64_t> now_ms{0};
}

std::uint64_t virtual_now_ms() { return now_ms.load(); }
void advance_virtual_clock(std::uint64_t ms) { now_ms.fetch_add(ms); }
void reset_virtual_clock() { now_ms.store(0); }
