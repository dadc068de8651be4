// window_test.cpp: starts the real updater.exe and reads its window back from outside: the main
// window and its two controls, the painted "Ready...", icon 102, and what a close before RUN stores.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#ifndef UPDATER_EXE
#error "UPDATER_EXE must name the updater.exe under test"
#endif

namespace {

// Generous bounds for a program under Wine on a busy machine; they only stop a hung test.
constexpr DWORD WINDOW_WAIT_MS = 60000;
constexpr DWORD EXIT_WAIT_MS = 30000;
constexpr DWORD POLL_INTERVAL_MS = 50;
// How long a painted text may take to reach the display.
constexpr DWORD PAINT_WAIT_MS = 20000;

constexpr char WINDOW_CLASS[] = "Software Updater";
constexpr char WINDOW_TITLE[] = "Software Updater";
constexpr int ICON_RESOURCE = 102;
constexpr char KEY_PATH[] = "Software\\VELM_Electronics\\VELM_FW_UPDATER\\0.1";
// The key and the two above it that the updater creates when they are missing, deepest first.
constexpr const char *KEY_CHAIN[] = {KEY_PATH, "Software\\VELM_Electronics\\VELM_FW_UPDATER",
                                     "Software\\VELM_Electronics"};

// The status line is drawn at 20,50 and repainted within 20,50-300,70, client coordinates.
constexpr RECT STATUS_RECT = {20, 50, 300, 70};
constexpr char READY_TEXT[] = "Ready...";

// The main window's place and size in screen coordinates, caption and border included.
constexpr RECT MAIN_WINDOW_RECT = {600, 400, 600 + 440, 400 + 130};
// An 8-bit icon image carries a full colour table; icon resources are format version 3.
constexpr DWORD PALETTE_ENTRIES = 256;
constexpr DWORD ICON_FORMAT_VERSION = 0x00030000;
constexpr std::uint8_t OPAQUE_ALPHA = 255;

// The path that CreateProcessA and LoadLibraryExA need: under Wine the build's host path is turned
// into its DOS form; on Windows it already is one.
std::string program_path() {
  using ToDos = WCHAR *(CDECL *)(const char *);
  const auto to_dos = reinterpret_cast<ToDos>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
  if (to_dos == nullptr) return UPDATER_EXE;
  WCHAR *wide = to_dos(UPDATER_EXE);
  if (wide == nullptr) return UPDATER_EXE;
  char narrow[MAX_PATH] = {};
  WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, MAX_PATH, nullptr, nullptr);
  HeapFree(GetProcessHeap(), 0, wide);
  return narrow;
}

// --- The registry record -------------------------------------------------------------------------

struct StoredValue {
  DWORD type;
  std::vector<std::uint8_t> data;
  bool operator==(const StoredValue &) const = default;
};

StoredValue dword_value(std::uint32_t value) {
  return {REG_DWORD,
          {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
           static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}};
}
StoredValue byte_value(std::uint8_t value) { return {REG_BINARY, {value}}; }

// The four values as the registry holds them; nullopt where a value is missing.
struct StoredRecord {
  std::optional<StoredValue> err, model, last_type, dest;
  bool operator==(const StoredRecord &) const = default;
};

StoredRecord record_of(std::uint32_t err, std::uint32_t model, std::uint32_t last_type, std::uint8_t dest) {
  return {dword_value(err), dword_value(model), dword_value(last_type), byte_value(dest)};
}

std::ostream &operator<<(std::ostream &out, const std::optional<StoredValue> &value) {
  if (!value) return out << "missing";
  out << "type " << value->type << " [";
  for (std::uint8_t b : value->data) out << ' ' << static_cast<int>(b);
  return out << " ]";
}
std::ostream &operator<<(std::ostream &out, const StoredRecord &r) {
  return out << "{err " << r.err << ", model " << r.model << ", Last_type " << r.last_type << ", dest " << r.dest
             << "}";
}

void delete_record_keys() {
  for (const char *path : KEY_CHAIN) RegDeleteKeyA(HKEY_CURRENT_USER, path);
}

void store_record(const StoredRecord &record) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, KEY_PATH, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::pair<const char *, const std::optional<StoredValue> &> values[] = {
      {"err", record.err}, {"model", record.model}, {"Last_type", record.last_type}, {"dest", record.dest}};
  for (const auto &[name, value] : values) {
    if (!value) continue;
    EXPECT_EQ(RegSetValueExA(key, name, 0, value->type, value->data.data(), static_cast<DWORD>(value->data.size())),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

std::optional<StoredValue> read_value(HKEY key, const char *name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  StoredValue value{type, std::vector<std::uint8_t>(size)};
  if (RegQueryValueExA(key, name, nullptr, &type, value.data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  return value;
}

std::optional<StoredRecord> read_record() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, KEY_PATH, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  StoredRecord record{read_value(key, "err"), read_value(key, "model"), read_value(key, "Last_type"),
                      read_value(key, "dest")};
  RegCloseKey(key);
  return record;
}

// --- The running updater --------------------------------------------------------------------------

struct FindRequest {
  DWORD process_id;
  HWND found;
};

BOOL CALLBACK match_main_window(HWND window, LPARAM l_param) {
  auto *request = reinterpret_cast<FindRequest *>(l_param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  char name[64] = {};
  GetClassNameA(window, name, sizeof name);
  if (owner == request->process_id && std::strcmp(name, WINDOW_CLASS) == 0) {
    request->found = window;
    return FALSE;
  }
  return TRUE;
}

// The main window of the given process once it is visible, or null when it never shows.
HWND wait_for_main_window(const PROCESS_INFORMATION &process) {
  WaitForInputIdle(process.hProcess, WINDOW_WAIT_MS);
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < WINDOW_WAIT_MS) {
    FindRequest request{process.dwProcessId, nullptr};
    EnumWindows(match_main_window, reinterpret_cast<LPARAM>(&request));
    if (request.found != nullptr && IsWindowVisible(request.found)) return request.found;
    if (WaitForSingleObject(process.hProcess, POLL_INTERVAL_MS) == WAIT_OBJECT_0) return nullptr;
  }
  return nullptr;
}

// One run of updater.exe: started in SetUp, its window found, and never left running after the test.
struct UpdaterTest : ::testing::Test {
  PROCESS_INFORMATION process = {};
  HWND window = nullptr;

  void start_updater() {
    std::string command = "\"" + program_path() + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    ASSERT_TRUE(
        CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        << "cannot start " << command << ", error " << GetLastError();
    window = wait_for_main_window(process);
    ASSERT_NE(window, nullptr) << "the updater's window did not appear";
  }

  // Closes the window as the close box does and returns the exit code, or nullopt on a hang.
  std::optional<DWORD> close_updater() {
    PostMessageA(window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process.hProcess, EXIT_WAIT_MS) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return code;
  }

  void TearDown() override {
    if (process.hProcess == nullptr) return;
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
      PostMessageA(window, WM_CLOSE, 0, 0);
      if (WaitForSingleObject(process.hProcess, EXIT_WAIT_MS) == WAIT_TIMEOUT) TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
};

std::string class_of(HWND window) {
  char name[256] = {};
  GetClassNameA(window, name, sizeof name);
  return name;
}

std::string text_of(HWND window) {
  char text[256] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

// A window's rectangle in the client coordinates of its parent.
RECT rect_in_parent(HWND window) {
  RECT rect = {};
  GetWindowRect(window, &rect);
  MapWindowPoints(HWND_DESKTOP, GetParent(window), reinterpret_cast<POINT *>(&rect), 2);
  return rect;
}

// --- Pixels ---------------------------------------------------------------------------------------

// The pixels of a rectangle of a device context, as 0x00RRGGBB values row by row from the top.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint32_t> values;
};

Pixels capture(HDC source, const RECT &rect) {
  Pixels out{rect.right - rect.left, rect.bottom - rect.top, {}};
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = out.width;
  info.bmiHeader.biHeight = -out.height;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void *bits = nullptr;
  HDC memory = CreateCompatibleDC(source);
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, out.width, out.height, source, rect.left, rect.top, SRCCOPY);
  GdiFlush();
  const auto *words = static_cast<const std::uint32_t *>(bits);
  out.values.assign(words, words + out.width * out.height);
  for (std::uint32_t &v : out.values) v &= 0x00FFFFFF;
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  return out;
}

// What the status rectangle must show: the text drawn at its top-left corner with a fresh device
// context's defaults (font, colours) on the window colour, as the updater's paint does.
Pixels expected_status(const char *text) {
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  const int width = STATUS_RECT.right - STATUS_RECT.left;
  const int height = STATUS_RECT.bottom - STATUS_RECT.top;
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  const RECT all = {0, 0, width, height};
  FillRect(memory, &all, GetSysColorBrush(COLOR_WINDOW));
  TextOutA(memory, 0, 0, text, static_cast<int>(std::strlen(text)));
  Pixels out = capture(memory, all);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return out;
}

int ink_count(const Pixels &pixels, std::uint32_t background) {
  int count = 0;
  for (std::uint32_t v : pixels.values) count += v != background;
  return count;
}

std::uint32_t rgb_of(COLORREF colour) {
  return (GetRValue(colour) << 16) | (GetGValue(colour) << 8) | GetBValue(colour);
}

// --- Tests ---------------------------------------------------------------------------------------

using UpdaterWindow = UpdaterTest;

// The system adds WS_CLIPSIBLINGS to every overlapped window, and ShowWindow adds WS_VISIBLE; the
// rest is exactly WS_OVERLAPPEDWINDOW. The position and size are the ones asked for: under Xvfb
// without a window manager nobody moves or resizes the window.
TEST_F(UpdaterWindow, MainWindowHasItsClassTextStyleAndPlace) {
  delete_record_keys();
  start_updater();
  EXPECT_EQ(class_of(window), WINDOW_CLASS);
  EXPECT_EQ(text_of(window), WINDOW_TITLE);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE)),
            static_cast<DWORD>(WS_OVERLAPPEDWINDOW | WS_CLIPSIBLINGS | WS_VISIBLE));
  EXPECT_EQ(GetParent(window), nullptr);
  EXPECT_EQ(GetWindow(window, GW_OWNER), nullptr);
  RECT rect = {};
  ASSERT_TRUE(GetWindowRect(window, &rect));
  EXPECT_EQ(rect.left, MAIN_WINDOW_RECT.left);
  EXPECT_EQ(rect.top, MAIN_WINDOW_RECT.top);
  EXPECT_EQ(rect.right, MAIN_WINDOW_RECT.right);
  EXPECT_EQ(rect.bottom, MAIN_WINDOW_RECT.bottom);
}

struct ChildCase {
  const char *class_name;
  const char *text;
  DWORD style;
  RECT rect;  // in client coordinates of the main window
};

// The progress bar, then the button: GW_CHILD and GW_HWNDNEXT walk the children in creation order.
constexpr ChildCase CHILDREN[] = {
    {"msctls_progress32", "", WS_CHILD | WS_VISIBLE | WS_BORDER | 0x01 /* PBS_SMOOTH */, {10, 10, 410, 40}},
    {"Button", "RUN", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, {310, 50, 410, 75}},
};

TEST_F(UpdaterWindow, ChildrenAreTheProgressBarThenTheRunButton) {
  delete_record_keys();
  start_updater();
  HWND child = GetWindow(window, GW_CHILD);
  for (const ChildCase &expected : CHILDREN) {
    SCOPED_TRACE(expected.class_name);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(lstrcmpiA(class_of(child).c_str(), expected.class_name), 0) << class_of(child);
    EXPECT_EQ(text_of(child), expected.text);
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(child, GWL_STYLE)), expected.style);
    EXPECT_EQ(GetWindowLongA(child, GWL_ID), 0);
    EXPECT_EQ(GetParent(child), window);
    const RECT rect = rect_in_parent(child);
    EXPECT_EQ(rect.left, expected.rect.left);
    EXPECT_EQ(rect.top, expected.rect.top);
    EXPECT_EQ(rect.right, expected.rect.right);
    EXPECT_EQ(rect.bottom, expected.rect.bottom);
    EXPECT_TRUE(IsWindowEnabled(child));
    child = GetWindow(child, GW_HWNDNEXT);
  }
  EXPECT_EQ(child, nullptr) << "a third child: " << class_of(child);
}

// No input has reached the window, so what the status rectangle shows was painted by the updater
// itself before its message loop ran. It must be exactly "Ready..." drawn at 20,50 in the default
// font on the window colour. The image reaches the display asynchronously, hence the polling.
TEST_F(UpdaterWindow, ReadyIsPaintedAtTheStatusPosition) {
  delete_record_keys();
  start_updater();
  const Pixels expected = expected_status(READY_TEXT);
  const std::uint32_t background = rgb_of(GetSysColor(COLOR_WINDOW));
  ASSERT_GT(ink_count(expected, background), 0);
  Pixels shown;
  const DWORD start = GetTickCount();
  do {
    HDC context = GetDC(window);
    shown = capture(context, STATUS_RECT);
    ReleaseDC(window, context);
    if (shown.values == expected.values) break;
    Sleep(POLL_INTERVAL_MS);
  } while (GetTickCount() - start < PAINT_WAIT_MS);
  EXPECT_EQ(ink_count(shown, background), ink_count(expected, background));
  EXPECT_TRUE(shown.values == expected.values) << "the status rectangle does not show \"Ready...\" at 20,50";
}

// --- Icon 102 --------------------------------------------------------------------------------------

#pragma pack(push, 2)
struct GroupIconHeader {
  WORD reserved, type, count;
};
struct GroupIconEntry {
  BYTE width, height, colour_count, reserved;
  WORD planes, bit_count;
  DWORD bytes_in_resource;
  WORD id;
};
#pragma pack(pop)

struct IconImageCase {
  int size;
  int bits;
};
constexpr IconImageCase ICON_IMAGES[] = {{48, 32}, {32, 24}, {32, 8}, {16, 32}, {16, 8}};

std::pair<const std::uint8_t *, DWORD> resource_bytes(HMODULE module, LPCSTR name, LPCSTR type) {
  HRSRC found = FindResourceA(module, name, type);
  if (found == nullptr) return {nullptr, 0};
  return {static_cast<const std::uint8_t *>(LockResource(LoadResource(module, found))), SizeofResource(module, found)};
}

// Each group entry matches the image it names: a DIB of that size (colour and mask together twice
// the height) and bit count, whose pixels make a usable icon. The 32-bit images carry real alpha.
TEST(UpdaterIcon, Resource102HoldsTheFiveImages) {
  HMODULE module = LoadLibraryExA(program_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  const auto [group, group_size] = resource_bytes(module, MAKEINTRESOURCEA(ICON_RESOURCE), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr) << "no RT_GROUP_ICON 102";
  ASSERT_GE(group_size, sizeof(GroupIconHeader));
  GroupIconHeader header;
  std::memcpy(&header, group, sizeof header);
  EXPECT_EQ(header.type, 1);
  ASSERT_EQ(header.count, std::size(ICON_IMAGES));
  ASSERT_EQ(group_size, sizeof header + header.count * sizeof(GroupIconEntry));
  for (int i = 0; i < header.count; ++i) {
    GroupIconEntry entry;
    std::memcpy(&entry, group + sizeof header + i * sizeof entry, sizeof entry);
    const IconImageCase &expected = ICON_IMAGES[i];
    SCOPED_TRACE(std::to_string(expected.size) + "x" + std::to_string(expected.size) + " " +
                 std::to_string(expected.bits) + "-bit");
    EXPECT_EQ(entry.width, expected.size);
    EXPECT_EQ(entry.height, expected.size);
    EXPECT_EQ(entry.bit_count, expected.bits);
    EXPECT_EQ(entry.planes, 1);
    const auto [image, image_size] = resource_bytes(module, MAKEINTRESOURCEA(entry.id), RT_ICON);
    ASSERT_NE(image, nullptr) << "no RT_ICON " << entry.id;
    EXPECT_EQ(image_size, entry.bytes_in_resource);
    ASSERT_GE(image_size, sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER dib;
    std::memcpy(&dib, image, sizeof dib);
    EXPECT_EQ(dib.biSize, sizeof dib);
    EXPECT_EQ(dib.biWidth, expected.size);
    EXPECT_EQ(dib.biHeight, 2 * expected.size);
    EXPECT_EQ(dib.biBitCount, expected.bits);
    EXPECT_EQ(dib.biCompression, static_cast<DWORD>(BI_RGB));
    const DWORD palette_bytes = expected.bits == 8 ? PALETTE_ENTRIES * sizeof(RGBQUAD) : 0;
    const DWORD colour_row = ((expected.size * expected.bits + 31) / 32) * 4;
    const DWORD mask_row = ((expected.size + 31) / 32) * 4;
    EXPECT_EQ(image_size, sizeof dib + palette_bytes + (colour_row + mask_row) * expected.size);
    if (expected.bits == 32) {
      int opaque = 0, clear = 0;
      for (int p = 0; p < expected.size * expected.size; ++p) {
        const std::uint8_t alpha = image[sizeof dib + 4 * p + 3];
        opaque += alpha == OPAQUE_ALPHA;
        clear += alpha == 0;
      }
      EXPECT_GT(opaque, 0);
      EXPECT_GT(clear, 0);
    }
    HICON icon = CreateIconFromResourceEx(const_cast<BYTE *>(image), image_size, TRUE, ICON_FORMAT_VERSION,
                                          expected.size, expected.size, LR_DEFAULTCOLOR);
    EXPECT_NE(icon, nullptr);
    if (icon != nullptr) DestroyIcon(icon);
  }
  FreeLibrary(module);
}

// --- Closing before RUN ----------------------------------------------------------------------------

struct CloseCase {
  const char *name;
  std::optional<StoredRecord> before;  // nullopt: the key and the two above it do not exist
  StoredRecord after;
};

// A close outside a transfer stores err 50, Last_type 5 (no target), model 0 and dest 0, except that
// a stored call for an MCU resume survives it: no byte went to the device, and that record is the
// only way back for a device whose MCU is half written.
const CloseCase CLOSE_CASES[] = {
    {"NoRecordYet", std::nullopt, record_of(50, 0, 5, 0)},
    {"FinishedUpdate", record_of(0, 0, 0, 0), record_of(50, 0, 5, 0)},
    {"McuResumePending", record_of(50, 55, 0, 0x21), record_of(50, 55, 0, 0x21)},
    {"InterruptedDsp1", record_of(50, 53, 1, 0x21), record_of(50, 0, 5, 0)},
    {"ModelNotAModelCode", record_of(50, 0x137, 0, 0x21), record_of(50, 0, 5, 0)},
};

struct CloseBeforeRun : UpdaterTest, ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseBeforeRun, StoresTheRecordAndExitsWithZero) {
  const CloseCase &c = GetParam();
  delete_record_keys();
  if (c.before) store_record(*c.before);
  start_updater();
  const std::optional<DWORD> exit_code = close_updater();
  ASSERT_TRUE(exit_code) << "the updater did not end after WM_CLOSE";
  EXPECT_EQ(*exit_code, 0u);
  const std::optional<StoredRecord> after = read_record();
  ASSERT_TRUE(after) << "the key does not exist";
  EXPECT_EQ(*after, c.after);
}

INSTANTIATE_TEST_SUITE_P(Records, CloseBeforeRun, ::testing::ValuesIn(CLOSE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
