// keep_awake.h: the computer around an update: from the press on RUN until the final message the
// computer must not go to sleep or shut down quietly, since that cuts the serial line mid-frame.
// keep_awake_win32.cpp asks Windows for the system's execution state; keep_awake_logind.cpp takes
// a "block" inhibitor lock of systemd-logind over the system D-Bus.
//
// Contract: both run on the worker thread that carries out the update (Windows ties the request to
// the thread that makes it). keep_computer_awake runs once before the update starts;
// let_computer_sleep when the final message begins, and again is harmless. Neither blocks for long:
// where the system offers no such means (no system bus, no logind) the update goes on without it,
// after one line on standard error that says the computer is not kept awake.
#pragma once

// What the session is told while it waits: the reason shown for the program that holds it up.
inline constexpr char KEEP_AWAKE_WHO[] = "Software Updater";
inline constexpr char KEEP_AWAKE_WHY[] = "Writing firmware into the device - do not switch off";

void keep_computer_awake();
void let_computer_sleep();
