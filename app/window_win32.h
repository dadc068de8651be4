// window_win32.h: the main window's own messages on Windows, which the worker's half of the status
// display sends it.
#pragma once

#include <windows.h>

// The worker has begun its final message: the window stops holding the session's end up. Sent, not
// posted, before the box appears, so that the window has handled it when the box is up.
inline constexpr UINT WM_APP_FINAL_MESSAGE = WM_APP + 1;
