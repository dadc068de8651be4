// status_display_test.cpp: the Win32 status display under Wine on a virtual display: what the
// status line paints in a real window (read back pixel by pixel), the progress bar and the RUN
// button through their controls, repaints requested from a second thread, and the final message box.

#include <windows.h>
// windows.h first: commctrl.h depends on it.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui.h"
#include "control/run_state.h"

namespace {

// The window as the updater makes it: its position, size, style and background, and its controls.
constexpr int WINDOW_LEFT_PX = 600;
constexpr int WINDOW_TOP_PX = 400;
constexpr int WINDOW_WIDTH_PX = 440;
constexpr int WINDOW_HEIGHT_PX = 130;
constexpr RECT PROGRESS_BAR_PX = {10, 10, 410, 40};
constexpr RECT RUN_BUTTON_PX = {310, 50, 410, 75};
constexpr char WINDOW_CLASS[] = "Status Display Test";

// The status rectangle, and a frame of free client area around it (between the progress bar above
// and the RUN button to the right) in which nothing but the status line may change.
constexpr RECT STATUS_PX = {20, 50, 300, 70};
constexpr RECT AROUND_STATUS_PX = {10, 42, 310, 80};
constexpr COLORREF MARKER = RGB(255, 0, 0);

constexpr std::int32_t LARGEST_IMAGE_BYTES = 1179648;
constexpr std::int32_t LARGEST_OVERSHOOT_BYTES = 1023;
constexpr DWORD WAIT_LIMIT_MS = 10000;
constexpr DWORD POLL_MS = 10;
constexpr int BOX_TEXT_ID = 0xFFFF;  // the static control that holds a message box's text
constexpr int TEST_FAILED_EXIT_CODE = 3;
constexpr DWORD RGB_MASK = 0x00FFFFFF;

constexpr char LONGEST_STATUS[] = "MCU Update Error Detected... Recovering";

// --- The window -----------------------------------------------------------------------------------

std::mutex paint_guard;
std::string last_painted;  // the StatusLine as the last WM_PAINT drew it
DWORD last_painter = 0;    // the thread that ran that WM_PAINT

void note_paint() {
  char line[STATUS_LINE_SIZE];
  copy_status_line(line);
  std::lock_guard<std::mutex> hold(paint_guard);
  last_painted = line;
  last_painter = GetCurrentThreadId();
}

std::string painted_text() {
  std::lock_guard<std::mutex> hold(paint_guard);
  return last_painted;
}

DWORD painting_thread() {
  std::lock_guard<std::mutex> hold(paint_guard);
  return last_painter;
}

LRESULT CALLBACK test_window_proc(HWND window, UINT message, WPARAM w_param, LPARAM l_param) {
  if (message != WM_PAINT) return DefWindowProcA(window, message, w_param, l_param);
  PAINTSTRUCT paint;
  HDC context = BeginPaint(window, &paint);
  draw_status(context);
  EndPaint(window, &paint);
  note_paint();
  return 0;
}

void register_test_class() {
  static bool registered = false;
  if (registered) return;
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  WNDCLASSA window_class = {};
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = test_window_proc;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = WINDOW_CLASS;
  registered = RegisterClassA(&window_class) != 0;
}

void pump_pending_messages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

HWND create_child(const char *window_class, const char *text, DWORD style, const RECT &at, HWND parent) {
  return CreateWindowExA(0, window_class, text, WS_CHILD | WS_VISIBLE | style, at.left, at.top, at.right - at.left,
                         at.bottom - at.top, parent, nullptr, GetModuleHandleA(nullptr), nullptr);
}

// --- Pixels ---------------------------------------------------------------------------------------

struct Pixels {
  int width;
  int height;
  std::vector<DWORD> rgb;  // top row first
  DWORD at(int x, int y) const { return rgb[static_cast<size_t>(y * width + x)] & RGB_MASK; }
};

// A 32-bit top-down DIB section selected into a memory DC; the caller deletes both.
HDC dib_context(int width, int height, void **bits, HBITMAP *bitmap) {
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  *bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, bits, nullptr, 0);
  SelectObject(memory, *bitmap);
  return memory;
}

Pixels read_dib(const void *bits, int width, int height) {
  Pixels pixels{width, height, std::vector<DWORD>(static_cast<size_t>(width * height))};
  std::memcpy(pixels.rgb.data(), bits, pixels.rgb.size() * sizeof(DWORD));
  return pixels;
}

// What the window's client area shows in area.
Pixels capture(HWND window, const RECT &area) {
  const int width = area.right - area.left;
  const int height = area.bottom - area.top;
  void *bits = nullptr;
  HBITMAP bitmap = nullptr;
  HDC memory = dib_context(width, height, &bits, &bitmap);
  HDC window_context = GetDC(window);
  BitBlt(memory, 0, 0, width, height, window_context, area.left, area.top, SRCCOPY);
  ReleaseDC(window, window_context);
  GdiFlush();
  Pixels pixels = read_dib(bits, width, height);
  DeleteDC(memory);
  DeleteObject(bitmap);
  return pixels;
}

// What the status rectangle should show for text: the window's background, and the text drawn at
// the rectangle's top-left corner with a device context's own defaults, cut off at its edges.
Pixels expected_status(const char *text) {
  const int width = STATUS_PX.right - STATUS_PX.left;
  const int height = STATUS_PX.bottom - STATUS_PX.top;
  void *bits = nullptr;
  HBITMAP bitmap = nullptr;
  HDC memory = dib_context(width, height, &bits, &bitmap);
  const RECT all = {0, 0, width, height};
  FillRect(memory, &all, GetSysColorBrush(COLOR_WINDOW));
  TextOutA(memory, 0, 0, text, static_cast<int>(std::strlen(text)));
  GdiFlush();
  Pixels pixels = read_dib(bits, width, height);
  DeleteDC(memory);
  DeleteObject(bitmap);
  return pixels;
}

// The number of pixels of the status rectangle that differ from what text should show there.
int wrong_status_pixels(HWND window, const char *text) {
  const Pixels shown = capture(window, STATUS_PX);
  const Pixels wanted = expected_status(text);
  int wrong = 0;
  for (int y = 0; y < shown.height; ++y)
    for (int x = 0; x < shown.width; ++x) wrong += shown.at(x, y) != wanted.at(x, y);
  return wrong;
}

// The rightmost column of the status rectangle in which text has ink; -1 for none.
int rightmost_ink(const char *text) {
  const Pixels pixels = expected_status(text);
  const DWORD background = GetSysColor(COLOR_WINDOW) & RGB_MASK;
  const DWORD background_rgb = (GetRValue(background) << 16) | (GetGValue(background) << 8) | GetBValue(background);
  int rightmost = -1;
  for (int y = 0; y < pixels.height; ++y)
    for (int x = 0; x < pixels.width; ++x)
      if (pixels.at(x, y) != background_rgb && x > rightmost) rightmost = x;
  return rightmost;
}

void paint_marker(HWND window, const RECT &area) {
  HDC context = GetDC(window);
  HBRUSH brush = CreateSolidBrush(MARKER);
  FillRect(context, &area, brush);
  DeleteObject(brush);
  ReleaseDC(window, context);
  GdiFlush();
}

constexpr DWORD marker_rgb() { return (GetRValue(MARKER) << 16) | (GetGValue(MARKER) << 8) | GetBValue(MARKER); }

bool inside(const RECT &r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// --- The fixture: a window like the updater's, handed to the status display ------------------------
// One window serves every test: Wine without a window manager takes seconds to take a window down.

class StatusDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    register_test_class();
    window = CreateWindowExA(0, WINDOW_CLASS, WINDOW_CLASS, WS_OVERLAPPEDWINDOW, WINDOW_LEFT_PX, WINDOW_TOP_PX,
                             WINDOW_WIDTH_PX, WINDOW_HEIGHT_PX, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    progress_bar = create_child(PROGRESS_CLASSA, nullptr, WS_BORDER | PBS_SMOOTH, PROGRESS_BAR_PX, window);
    run_button = create_child("button", "RUN", BS_PUSHBUTTON, RUN_BUTTON_PX, window);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    pump_pending_messages();
  }
  static void TearDownTestSuite() {
    set_ui_handles(nullptr, nullptr, nullptr);
    DestroyWindow(window);
    pump_pending_messages();
  }

  void SetUp() override {
    ASSERT_NE(window, nullptr);
    ASSERT_NE(progress_bar, nullptr) << "the progress bar's class is not registered";
    ASSERT_NE(run_button, nullptr);
    RECT client;
    GetClientRect(window, &client);
    ASSERT_GE(client.right, AROUND_STATUS_PX.right);
    ASSERT_GE(client.bottom, AROUND_STATUS_PX.bottom);
    set_ui_handles(window, progress_bar, run_button);
    // What earlier tests left behind.
    EnableWindow(run_button, TRUE);
    SendMessageA(progress_bar, PBM_SETRANGE32, 0, 0);
    SendMessageA(progress_bar, PBM_SETPOS, 0, 0);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    pump_pending_messages();
  }

  static HWND window;
  static HWND progress_bar;
  static HWND run_button;
};

HWND StatusDisplay::window = nullptr;
HWND StatusDisplay::progress_bar = nullptr;
HWND StatusDisplay::run_button = nullptr;

TEST_F(StatusDisplay, ReadyIsPaintedAtOnceWithoutAMessageLoop) {
  show_ready();
  EXPECT_EQ(current_target(), NO_TARGET);
  EXPECT_EQ(painted_text(), "Ready...");
  EXPECT_EQ(wrong_status_pixels(window, "Ready..."), 0);
}

TEST_F(StatusDisplay, EachStatusTextIsFormattedAndPaintedAt20By50) {
  struct Case {
    const char *expected;
    void (*show)();
  };
  const Case cases[] = {
      {"Port & BaudRate Checking...", [] { set_status("Port & BaudRate Checking..."); }},
      {"Power ON", [] { set_status("Power ON"); }},
      {"DSP-1 Starting...", [] { set_status("%s Starting...", "DSP-1"); }},
      {"VIDEO-ROM Writing... 1152 KByte", [] { set_status("%s Writing... %d KByte", "VIDEO-ROM", 1152); }},
      {"MCU Writing... -3 KByte", [] { set_status("%s Writing... %d KByte", "MCU", -3); }},
      {"VIDEO-RAM End...", [] { set_status("%s End...", "VIDEO-RAM"); }},
      {LONGEST_STATUS, [] { set_status(LONGEST_STATUS); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    c.show();
    char line[STATUS_LINE_SIZE];
    copy_status_line(line);
    EXPECT_STREQ(line, c.expected);
    EXPECT_EQ(painted_text(), c.expected);
    EXPECT_EQ(wrong_status_pixels(window, c.expected), 0);
  }
}

TEST_F(StatusDisplay, AShorterTextLeavesNothingOfTheLongerOne) {
  const char *shorter = "Power ON";
  ASSERT_GT(rightmost_ink(LONGEST_STATUS), rightmost_ink(shorter) + 1) << "the long text must reach further";

  set_status(LONGEST_STATUS);
  ASSERT_EQ(wrong_status_pixels(window, LONGEST_STATUS), 0);
  set_status(shorter);
  EXPECT_EQ(wrong_status_pixels(window, shorter), 0) << "pixels of the longer text remain";

  char line[STATUS_LINE_SIZE];
  copy_status_line(line);
  for (size_t i = std::strlen(shorter); i < sizeof line; ++i) ASSERT_EQ(line[i], 0) << "byte " << i;
}

// Only the status rectangle is erased and drawn: a mark around it survives, one inside it does not,
// and a text too long for the rectangle draws nothing past its right edge.
TEST_F(StatusDisplay, ARepaintTouchesTheStatusRectangleAndNothingElse) {
  std::string too_long = "DSP-2 ";
  constexpr size_t LONGEST_TEXT = STATUS_LINE_SIZE / 2;
  while (rightmost_ink(too_long.c_str()) < STATUS_PX.right - STATUS_PX.left - 1 && too_long.size() < LONGEST_TEXT)
    too_long += "Writing... ";
  too_long += "Writing...";
  ASSERT_EQ(rightmost_ink(too_long.c_str()), STATUS_PX.right - STATUS_PX.left - 1) << "the text must reach x 300";
  for (const char *text : {"Power ON", too_long.c_str()}) {
    SCOPED_TRACE(text);
    paint_marker(window, AROUND_STATUS_PX);
    set_status("%s", text);
    const Pixels shown = capture(window, AROUND_STATUS_PX);
    const Pixels wanted = expected_status(text);
    int wrong_inside = 0;
    int wrong_outside = 0;
    for (int y = 0; y < shown.height; ++y) {
      for (int x = 0; x < shown.width; ++x) {
        const int client_x = x + AROUND_STATUS_PX.left;
        const int client_y = y + AROUND_STATUS_PX.top;
        if (inside(STATUS_PX, client_x, client_y))
          wrong_inside += shown.at(x, y) != wanted.at(client_x - STATUS_PX.left, client_y - STATUS_PX.top);
        else
          wrong_outside += shown.at(x, y) != marker_rgb();
      }
    }
    EXPECT_EQ(wrong_inside, 0) << "the rectangle must be erased and show the text";
    EXPECT_EQ(wrong_outside, 0) << "nothing outside the rectangle may change";
  }
}

TEST_F(StatusDisplay, TheProgressBarTakesA32BitRangeAndHoldsThePositionWithinIt) {
  set_progress_range(LARGEST_IMAGE_BYTES);
  PBRANGE range = {};
  SendMessageA(progress_bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
  EXPECT_EQ(range.iLow, 0);
  EXPECT_EQ(range.iHigh, LARGEST_IMAGE_BYTES);

  struct Case {
    std::int32_t position;
    std::int32_t shown;
  };
  const Case cases[] = {
      {0, 0},
      {1024, 1024},
      {70000, 70000},  // beyond 16 bits
      {LARGEST_IMAGE_BYTES, LARGEST_IMAGE_BYTES},
      {LARGEST_IMAGE_BYTES + LARGEST_OVERSHOOT_BYTES, LARGEST_IMAGE_BYTES},  // a full bar
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.position);
    set_progress_position(c.position);
    EXPECT_EQ(SendMessageA(progress_bar, PBM_GETPOS, 0, 0), c.shown);
  }

  set_progress_range(1024);
  SendMessageA(progress_bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
  EXPECT_EQ(range.iHigh, 1024);
  EXPECT_EQ(SendMessageA(progress_bar, PBM_GETPOS, 0, 0), 1024) << "a new range holds the old position within it";
}

TEST_F(StatusDisplay, TheRunButtonIsDisabled) {
  ASSERT_TRUE(IsWindowEnabled(run_button));
  disable_run_button();
  EXPECT_FALSE(IsWindowEnabled(run_button));
}

// The worker thread changes the display while the main thread serves the window.
struct WorkerView {
  std::string painted;
  DWORD painter;
  int wrong_pixels;
  LRESULT position;
  PBRANGE range;
};

constexpr char WORKER_STATUS[] = "VIDEO-ROM Writing... 77 KByte";
constexpr std::int32_t WORKER_POSITION = 78848;

DWORD WINAPI worker_changes_display(LPVOID parameter) {
  auto *view = static_cast<WorkerView *>(parameter);
  const UiHandles handles = ui_handles();
  set_status("%s Writing... %d KByte", "VIDEO-ROM", 77);
  view->painted = painted_text();
  view->painter = painting_thread();
  view->wrong_pixels = wrong_status_pixels(static_cast<HWND>(handles.main_window), WORKER_STATUS);
  set_progress_range(LARGEST_IMAGE_BYTES);
  set_progress_position(WORKER_POSITION);
  view->position = SendMessageA(static_cast<HWND>(handles.progress_bar), PBM_GETPOS, 0, 0);
  SendMessageA(static_cast<HWND>(handles.progress_bar), PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&view->range));
  return 0;
}

// Serves the window until thread ends: only the messages other threads send (which_messages
// QS_SENDMESSAGE), or everything the window is given (QS_ALLINPUT). False when it does not end in time.
bool serve_until_done(HANDLE thread, DWORD which_messages) {
  const DWORD started = GetTickCount();
  while (GetTickCount() - started < WAIT_LIMIT_MS) {
    if (MsgWaitForMultipleObjects(1, &thread, FALSE, WAIT_LIMIT_MS, which_messages) == WAIT_OBJECT_0) return true;
    if (which_messages == QS_SENDMESSAGE) {
      MSG message;
      PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    } else {
      pump_pending_messages();
    }
  }
  return false;
}

bool run_worker(WorkerView &view, DWORD which_messages) {
  HANDLE worker = CreateThread(nullptr, 0, worker_changes_display, &view, 0, nullptr);
  if (!worker) return false;
  const bool done = serve_until_done(worker, which_messages);
  CloseHandle(worker);
  return done;
}

// The main thread takes no paint of its own accord here, so the one that comes is the one the
// worker's set_status asks for, and the worker must not go on before it is done.
TEST_F(StatusDisplay, ChangesFromAWorkerThreadAreCarriedOutByTheMainThreadBeforeTheyReturn) {
  set_status("Ready...");
  WorkerView view{"", 0, -1, -1, {}};
  ASSERT_TRUE(run_worker(view, QS_SENDMESSAGE)) << "the worker did not finish";
  EXPECT_EQ(view.painted, WORKER_STATUS) << "set_status returned before the paint";
  EXPECT_EQ(view.painter, GetCurrentThreadId()) << "the window's own thread must paint it";
  EXPECT_EQ(view.wrong_pixels, 0);
  EXPECT_EQ(view.position, WORKER_POSITION);
  EXPECT_EQ(view.range.iHigh, LARGEST_IMAGE_BYTES);
}

// With a full message loop, as in the updater, the main thread may take the paint itself as soon
// as the worker has invalidated the rectangle; the worker's calls still end, and the text shows.
TEST_F(StatusDisplay, ChangesFromAWorkerThreadEndAndShowUnderAFullMessageLoop) {
  set_status("Ready...");
  WorkerView view{"", 0, -1, -1, {}};
  ASSERT_TRUE(run_worker(view, QS_ALLINPUT)) << "the worker did not finish";
  pump_pending_messages();
  EXPECT_EQ(painted_text(), WORKER_STATUS);
  EXPECT_EQ(wrong_status_pixels(window, WORKER_STATUS), 0);
  EXPECT_EQ(view.position, WORKER_POSITION);
}

// --- The final message box ------------------------------------------------------------------------
// report_final runs on a worker thread, as in the updater, while the main thread serves the window.
// A watcher finds the box among the worker's windows, writes what it shows to standard error for
// the death test to match, and presses OK.

struct FinalMessage {
  const char *text;
  const char *caption;
  bool fatal;  // through report_fatal, which supplies the caption itself
  DWORD worker_id;
};

FinalMessage final_message;

BOOL CALLBACK find_box(HWND candidate, LPARAM found) {
  char window_class[16] = {};
  char caption[64] = {};
  GetClassNameA(candidate, window_class, sizeof window_class);
  GetWindowTextA(candidate, caption, sizeof caption);
  if (std::strcmp(window_class, "#32770") != 0 || std::strcmp(caption, final_message.caption) != 0) return TRUE;
  *reinterpret_cast<HWND *>(found) = candidate;
  return FALSE;
}

DWORD WINAPI watch_for_box(LPVOID) {
  HWND box = nullptr;
  const DWORD started = GetTickCount();
  while (!box && GetTickCount() - started < WAIT_LIMIT_MS) {
    EnumThreadWindows(final_message.worker_id, find_box, reinterpret_cast<LPARAM>(&box));
    if (!box) Sleep(POLL_MS);
  }
  if (!box) {
    std::fprintf(stderr, "no message box appeared\n");
    std::fflush(stderr);
    std::_Exit(TEST_FAILED_EXIT_CODE);
  }
  char text[256] = {};
  GetDlgItemTextA(box, BOX_TEXT_ID, text, sizeof text);
  const HWND main_window = static_cast<HWND>(ui_handles().main_window);
  const bool owned = GetWindow(box, GW_OWNER) == main_window;
  const bool owner_disabled = !IsWindowEnabled(main_window);
  const bool only_ok = GetDlgItem(box, IDOK) != nullptr && GetDlgItem(box, IDCANCEL) == nullptr &&
                       GetDlgItem(box, IDYES) == nullptr && GetDlgItem(box, IDNO) == nullptr;
  std::fprintf(stderr, "box caption='%s' text='%s' owned=%s modal=%s buttons=%s\n", final_message.caption, text,
               owned ? "yes" : "no", owner_disabled ? "yes" : "no", only_ok ? "OK" : "other");
  std::fflush(stderr);
  PostMessageA(box, WM_COMMAND, IDOK, 0);
  return 0;
}

DWORD WINAPI worker_reports(LPVOID) {
  if (final_message.fatal) report_fatal(final_message.text);
  report_final(final_message.text, final_message.caption);
}

[[noreturn]] void show_final_message_and_serve(const FinalMessage &message) {
  final_message = message;
  HANDLE worker = CreateThread(nullptr, 0, worker_reports, nullptr, CREATE_SUSPENDED, &final_message.worker_id);
  CreateThread(nullptr, 0, watch_for_box, nullptr, 0, nullptr);
  ResumeThread(worker);
  MSG queued;
  while (GetMessageA(&queued, nullptr, 0, 0) > 0) {
    TranslateMessage(&queued);
    DispatchMessageA(&queued);
  }
  std::_Exit(TEST_FAILED_EXIT_CODE);  // the process ends in report_final; the loop never ends by itself
}

// The line the watcher writes, as a pattern in which every punctuation character stands for itself.
std::string expected_report(const FinalMessage &message) {
  const std::string line =
      std::string("box caption='") + message.caption + "' text='" + message.text + "' owned=yes modal=yes buttons=OK";
  std::string pattern;
  for (char c : line) {
    if (std::ispunct(static_cast<unsigned char>(c))) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

TEST_F(StatusDisplay, TheFinalMessageIsAModalBoxOwnedByTheMainWindowThenExitCode0) {
  const FinalMessage cases[] = {
      {"Data Receive Error!!!", "ERROR", true, 0},
      {"Power Error!!!", "ERROR", true, 0},
      {"Update END!!!", " ", false, 0},
  };
  for (const FinalMessage &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EXIT(show_final_message_and_serve(c), ::testing::ExitedWithCode(0), expected_report(c));
  }
}

}  // namespace
