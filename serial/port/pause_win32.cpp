// pause_win32.cpp: the pause of pause.h on Windows: the calling thread sleeps.

#include <windows.h>

#include "serial/port/pause.h"

void pause_ms(std::uint32_t ms) { Sleep(ms); }
