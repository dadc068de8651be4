// keep_awake_win32.cpp: keep_awake.h on Windows: the calling thread asks for the system to stay in
// the working state (ES_SYSTEM_REQUIRED) until it says otherwise, which ES_CONTINUOUS makes last.

#include <windows.h>

#include "app/keep_awake.h"

// The request is always there to make on Windows: there is no line to say or keep back.
void keep_computer_awake(NotKeptAwakeLine) { SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }

void let_computer_sleep() { SetThreadExecutionState(ES_CONTINUOUS); }
