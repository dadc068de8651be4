// classic_look_test.cpp: the Wine prefix of the tests draws as Windows does for a program without
// a manifest: no visual theme is active, and a progress bar made as the updater makes it is classic.

#include <windows.h>
// windows.h first: commctrl.h and uxtheme.h depend on it.
#include <commctrl.h>
#include <gtest/gtest.h>
#include <uxtheme.h>

#include <cstdint>
#include <vector>

namespace {

// The updater's main window and progress bar (app/main_win32.cpp): place, size and style.
constexpr int WINDOW_LEFT_PX = 600;
constexpr int WINDOW_TOP_PX = 400;
constexpr int WINDOW_WIDTH_PX = 440;
constexpr int WINDOW_HEIGHT_PX = 130;
constexpr RECT PROGRESS_BAR_PX = {10, 10, 410, 40};
constexpr DWORD PROGRESS_BAR_STYLE = WS_CHILD | WS_VISIBLE | WS_BORDER | PBS_SMOOTH;
constexpr char WINDOW_CLASS[] = "Classic Look Test";

// The bar at half of a range as large as the largest image's.
constexpr std::int32_t RANGE = 1179648;
constexpr std::int32_t POSITION = RANGE / 2;
// Inside its border the classic bar keeps a ring of this width in the face colour around the fill.
constexpr int RING_PX = 1;
// Columns either side of the end of the fill that may show either colour (rounding of its width).
constexpr int FILL_EDGE_PX = 1;
constexpr DWORD RGB_MASK = 0x00FFFFFF;

LRESULT CALLBACK plain_window_proc(HWND window, UINT message, WPARAM w_param, LPARAM l_param) {
  return DefWindowProcA(window, message, w_param, l_param);
}

HWND make_main_window() {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  WNDCLASSA window_class = {};
  window_class.lpfnWndProc = plain_window_proc;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = WINDOW_CLASS;
  RegisterClassA(&window_class);
  return CreateWindowExA(0, WINDOW_CLASS, WINDOW_CLASS, WS_OVERLAPPEDWINDOW, WINDOW_LEFT_PX, WINDOW_TOP_PX,
                         WINDOW_WIDTH_PX, WINDOW_HEIGHT_PX, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
}

void pump_pending_messages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

// A system colour as the 0x00RRGGBB value that a 32-bit DIB holds.
DWORD dib_colour(int index) {
  const COLORREF c = GetSysColor(index);
  return (static_cast<DWORD>(GetRValue(c)) << 16) | (static_cast<DWORD>(GetGValue(c)) << 8) | GetBValue(c);
}

struct Pixels {
  int width;
  int height;
  std::vector<DWORD> rgb;  // top row first, 0x00RRGGBB
  DWORD at(int x, int y) const { return rgb[static_cast<size_t>(y * width + x)] & RGB_MASK; }
};

// What the window's client area shows, read through a 32-bit top-down DIB.
Pixels capture_client(HWND window) {
  RECT client;
  GetClientRect(window, &client);
  Pixels pixels{client.right, client.bottom, {}};
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = pixels.width;
  info.bmiHeader.biHeight = -pixels.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC window_context = GetDC(window);
  HDC memory = CreateCompatibleDC(window_context);
  void *bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ before = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, pixels.width, pixels.height, window_context, 0, 0, SRCCOPY);
  GdiFlush();
  const DWORD *values = static_cast<const DWORD *>(bits);
  pixels.rgb.assign(values, values + static_cast<size_t>(pixels.width * pixels.height));
  SelectObject(memory, before);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(window, window_context);
  return pixels;
}

TEST(ClassicLook, NoVisualThemeIsActiveForAProgramWithoutAManifest) {
  EXPECT_FALSE(IsThemeActive()) << "the prefix applies a visual theme (ThemeManager ThemeActive is not \"0\")";
  EXPECT_FALSE(IsAppThemed());
}

// Classic, a smooth bar is one flat fill in the highlight colour from its left edge to the
// position, on the face colour beyond; a themed one is drawn from the theme's bitmaps instead.
TEST(ClassicLook, TheUpdatersProgressBarOpensNoThemeAndFillsFlatInTheHighlightColour) {
  HWND window = make_main_window();
  ASSERT_NE(window, nullptr);
  HWND bar = CreateWindowExA(0, PROGRESS_CLASSA, nullptr, PROGRESS_BAR_STYLE, PROGRESS_BAR_PX.left, PROGRESS_BAR_PX.top,
                             PROGRESS_BAR_PX.right - PROGRESS_BAR_PX.left, PROGRESS_BAR_PX.bottom - PROGRESS_BAR_PX.top,
                             window, nullptr, GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(bar, nullptr) << "the progress bar's class is not registered";
  SendMessageA(bar, PBM_SETRANGE32, 0, RANGE);
  SendMessageA(bar, PBM_SETPOS, POSITION, 0);
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);
  pump_pending_messages();

  EXPECT_EQ(GetWindowTheme(bar), nullptr) << "the progress bar opened a theme";
  const Pixels shown = capture_client(bar);
  ASSERT_GT(shown.width, 2 * (RING_PX + FILL_EDGE_PX));
  ASSERT_GT(shown.height, 2 * RING_PX);
  const int fill_end =
      RING_PX + static_cast<int>(static_cast<std::int64_t>(shown.width - 2 * RING_PX) * POSITION / RANGE);
  const DWORD fill = dib_colour(COLOR_HIGHLIGHT);
  const DWORD face = dib_colour(COLOR_3DFACE);
  int wrong_fill = 0;
  int wrong_face = 0;
  for (int y = 0; y < shown.height; ++y)
    for (int x = 0; x < shown.width; ++x) {
      if (x >= fill_end - FILL_EDGE_PX && x < fill_end + FILL_EDGE_PX) continue;
      const bool in_ring = x < RING_PX || y < RING_PX || x >= shown.width - RING_PX || y >= shown.height - RING_PX;
      if (!in_ring && x < fill_end)
        wrong_fill += shown.at(x, y) != fill;
      else
        wrong_face += shown.at(x, y) != face;
    }
  EXPECT_EQ(wrong_fill, 0) << "pixels of the fill that are not the highlight colour " << std::hex << fill
                           << "; one inside it is " << shown.at(fill_end / 2, shown.height / 2);
  EXPECT_EQ(wrong_face, 0) << "pixels of the ring and the empty part that are not the face colour " << std::hex << face
                           << "; one of the empty part is " << shown.at(shown.width - RING_PX - 1, shown.height / 2);
  DestroyWindow(window);
  pump_pending_messages();
}

}  // namespace
