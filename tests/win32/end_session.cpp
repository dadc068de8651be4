// end_session.cpp: ends the session for the updater as Windows does once the user has chosen to end
// it anyway: WM_ENDSESSION (TRUE, a log-off) to the updater's main window, then the process ended.
// Used by the end-to-end runs under Wine, where nothing else produces that order.
//
// usage: end-session.exe; exit status 0 when the message reached the window (whatever became of the
// process then), 1 when there is no updater window, 2 when its process cannot be reached.

#include <windows.h>

#include <cstdio>

namespace {

constexpr char WINDOW_CLASS[] = "Software Updater";
constexpr char WINDOW_TITLE[] = "Software Updater";
// How long Windows gives a program to answer at the session's end before it ends it all the same.
constexpr UINT ANSWER_WAIT_MS = 5000;
// How long the process may take to end by itself after its answer.
constexpr DWORD OWN_END_WAIT_MS = 1000;
// What Windows' ending of the process leaves as its exit code: anything but the updater's own 0.
constexpr UINT ENDED_EXIT_CODE = 1;
constexpr int NO_WINDOW = 1;
constexpr int NO_PROCESS = 2;

}  // namespace

int main() {
  const HWND window = FindWindowA(WINDOW_CLASS, WINDOW_TITLE);
  if (window == nullptr) {
    std::printf("end-session: no window \"%s\"\n", WINDOW_TITLE);
    return NO_WINDOW;
  }
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process_id);
  if (process == nullptr) {
    std::printf("end-session: cannot open process %lu, error %lu\n", process_id, GetLastError());
    return NO_PROCESS;
  }
  DWORD_PTR answer = 0;
  const LRESULT answered =
      SendMessageTimeoutA(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, ANSWER_WAIT_MS, &answer);
  const bool ended_itself = WaitForSingleObject(process, OWN_END_WAIT_MS) == WAIT_OBJECT_0;
  if (!ended_itself) TerminateProcess(process, ENDED_EXIT_CODE);
  std::printf("end-session: WM_ENDSESSION %s; the process %s\n", answered != 0 ? "answered" : "not answered",
              ended_itself ? "ended itself" : "was ended");
  CloseHandle(process);
  return 0;
}
