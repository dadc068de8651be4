// status_display_test.cpp: the Qt status display on a real (virtual) X display: what the status
// line paints in the updater's window, read back from the screen pixel by pixel; changes from a
// worker thread carried out by the main thread before they return; the progress bar, the RUN button,
// and the final message box that ends the process.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/ui.h"
#include "app/window_qt.h"
#include "catalogue/catalogue.h"
#include "control/run_state.h"
#include "serial/port/port_permission_posix.h"

namespace {

constexpr int EXPOSE_WAIT_MS = 10000;
constexpr int BOX_POLL_MS = 20;
// A text longer than the status rectangle in any usual font.
constexpr char OVERLONG_TEXT[] = "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW";
// The free client area between the status rectangle's right edge (300) and the RUN button (310).
const QRect GAP_RIGHT_OF_STATUS(STATUS_AREA.x + STATUS_AREA.width, STATUS_AREA.y,
                                RUN_BUTTON_AREA.x - (STATUS_AREA.x + STATUS_AREA.width), STATUS_AREA.height);
const QRect STATUS_RECT(STATUS_AREA.x, STATUS_AREA.y, STATUS_AREA.width, STATUS_AREA.height);
// The group of serial devices, and their mode: open to their group alone.
constexpr char SERIAL_GROUP[] = "dialout";
constexpr mode_t SERIAL_DEVICE_MODE = 0660;
constexpr std::string_view REGEX_SPECIAL = "\\.^$|()[]{}*+?";

// text as a regular expression that matches it alone, for a death test's expected output.
std::string escaped(const std::string &text) {
  std::string out;
  for (const char c : text) {
    if (REGEX_SPECIAL.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The updater's window, counting its paints, so that a test can tell that a paint happened before
// a call returned rather than at some later turn of the event loop.
class CountingWindow : public UpdaterWindow {
 public:
  std::atomic<int> paints{0};

 protected:
  void paintEvent(QPaintEvent *event) override {
    UpdaterWindow::paintEvent(event);
    ++paints;
  }
};

// Runs body on a worker thread while the main thread serves the window, until body is done.
void on_worker(const std::function<void()> &body) {
  QEventLoop loop;
  std::thread worker([&] {
    body();
    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
}

// What the window shows in area (client coordinates), read back from the X server.
QImage shown(QWidget *window, const QRect &area) {
  return window->screen()
      ->grabWindow(window->winId(), area.x(), area.y(), area.width(), area.height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

// What the status rectangle should show for text: the window's background, and the text drawn at
// the rectangle's top-left corner in the window's own font and colour, cut off at its edges.
QImage expected_status(QWidget *window, const char *text) {
  QImage image(STATUS_RECT.size(), QImage::Format_RGB32);
  image.fill(window->palette().color(QPalette::Window));
  QPainter painter(&image);
  painter.setFont(window->font());
  painter.setPen(window->palette().color(QPalette::WindowText));
  painter.drawText(QRect(0, 0, window->width(), window->height()),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip, QString::fromLatin1(text));
  return image;
}

int differing_pixels(const QImage &a, const QImage &b) {
  if (a.size() != b.size()) return a.width() * a.height() + 1;
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y)) ++n;
  return n;
}

bool has_ink(const QImage &image, QRgb background) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != background) return true;
  return false;
}

std::string status_line() {
  char line[STATUS_LINE_SIZE];
  copy_status_line(line);
  return line;
}

// One window serves every test, as the updater has one.
class StatusDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window = new CountingWindow();
    set_ui_handles(window, window->progress_bar(), window->run_button());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, EXPOSE_WAIT_MS));
  }
  static void TearDownTestSuite() {
    set_ui_handles(nullptr, nullptr, nullptr);
    delete window;
    window = nullptr;
  }
  static QRgb background() { return window->palette().color(QPalette::Window).rgb(); }
  static CountingWindow *window;
};
CountingWindow *StatusDisplay::window = nullptr;

TEST_F(StatusDisplay, ReadyIsPaintedBeforeShowReadyReturns) {
  set_current_target(0);
  const int before = window->paints;
  show_ready();
  EXPECT_GT(window->paints, before);
  EXPECT_EQ(current_target(), NO_TARGET);
  EXPECT_EQ(status_line(), "Ready...");
  EXPECT_EQ(differing_pixels(shown(window, STATUS_RECT), expected_status(window, "Ready...")), 0);
}

TEST_F(StatusDisplay, EachStatusTextIsFormattedAndPaintedAt20By50BeforeSetStatusReturns) {
  struct Case {
    const char *format;
    const char *name;
    int number;
    const char *expected;
  };
  const Case cases[] = {
      {"Port & BaudRate Checking...", "", 0, "Port & BaudRate Checking..."},
      {"MCU Update Error Detected... Recovering", "", 0, "MCU Update Error Detected... Recovering"},
      {"Power ON", "", 0, "Power ON"},
      {"%s Starting...", "VIDEO-RAM", 0, "VIDEO-RAM Starting..."},
      {"%s Writing... %d KByte", "VIDEO-ROM", 1178, "VIDEO-ROM Writing... 1178 KByte"},
      {"%s Writing... %d KByte", "MCU", 8, "MCU Writing... 8 KByte"},
      {"%s End...", "DSP-2", 0, "DSP-2 End..."},
  };
  for (const Case &c : cases) {
    int paints_on_return = 0;
    const int before = window->paints;
    on_worker([&] {
      set_status(c.format, c.name, c.number);
      paints_on_return = window->paints;
    });
    EXPECT_GT(paints_on_return, before) << c.expected << ": set_status returned before the paint";
    EXPECT_EQ(status_line(), c.expected);
    const QImage expected = expected_status(window, c.expected);
    ASSERT_TRUE(has_ink(expected, background())) << "no font draws here: the pixel checks would prove nothing";
    EXPECT_EQ(differing_pixels(shown(window, STATUS_RECT), expected), 0) << c.expected;
  }
}

TEST_F(StatusDisplay, AShorterTextLeavesNothingOfTheLongerOne) {
  on_worker([] {
    set_status("MCU Update Error Detected... Recovering");
    set_status("%s End...", "MCU");
  });
  EXPECT_EQ(differing_pixels(shown(window, STATUS_RECT), expected_status(window, "MCU End...")), 0);
}

// A whole-window paint (the window uncovered) draws a long text past x 300; a status change
// repaints only the status rectangle, so what lies right of it stays as it was.
TEST_F(StatusDisplay, WhatATextDrawsRightOfTheRectangleIsNeitherErasedNorRedrawn) {
  on_worker([] { set_status("%s", OVERLONG_TEXT); });
  EXPECT_FALSE(has_ink(shown(window, GAP_RIGHT_OF_STATUS), background())) << "a status change drew past x 300";
  window->repaint();
  const QImage tail = shown(window, GAP_RIGHT_OF_STATUS);
  ASSERT_TRUE(has_ink(tail, background())) << "the whole-window paint should draw the text's tail";
  on_worker([] { set_status("Power ON"); });
  EXPECT_EQ(differing_pixels(shown(window, GAP_RIGHT_OF_STATUS), tail), 0);
  EXPECT_EQ(differing_pixels(shown(window, STATUS_RECT), expected_status(window, "Power ON")), 0);
  window->repaint();
}

TEST_F(StatusDisplay, TheProgressBarTakesA32BitRangeAndHoldsThePositionWithinIt) {
  struct Case {
    std::int32_t range;
    std::int32_t position;
    int shown;
  };
  const Case cases[] = {
      {1179648, 0, 0},              // VIDEO-ROM's range, beyond 16 bits
      {1179648, 1178624, 1178624},  // its last chunk's start
      {640584, 641024, 640584},     // DSP-1 after its final chunk: beyond the end, a full bar
      {524288, 8192, 8192},         // the MCU's first position after 0
      {2901, -1, 0},                // below the range: an empty bar
  };
  for (const Case &c : cases) {
    on_worker([&] {
      set_progress_range(c.range);
      set_progress_position(c.position);
    });
    EXPECT_EQ(window->progress_bar()->minimum(), 0);
    EXPECT_EQ(window->progress_bar()->maximum(), c.range);
    EXPECT_EQ(window->progress_bar()->value(), c.shown) << c.range << " " << c.position;
  }
}

TEST_F(StatusDisplay, TheRunButtonIsDisabledFromTheWorker) {
  window->run_button()->setEnabled(true);
  on_worker([] { disable_run_button(); });
  EXPECT_FALSE(window->run_button()->isEnabled());
}

// report_final runs on a worker thread, as in the updater, while the main thread serves the window.
// A watcher on the main thread finds the modal box, writes what it shows to standard error for the
// death test to match, and presses OK.
void show_final_message_and_press_ok(const char *text, const char *caption) {
  auto *main_window = new UpdaterWindow();
  set_ui_handles(main_window, main_window->progress_bar(), main_window->run_button());
  main_window->show();
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [main_window] {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    std::fprintf(stderr, "box \"%s\" caption \"%s\" owned %d modal %d buttons %d informative \"%s\"\n",
                 box->text().toLatin1().constData(), box->windowTitle().toLatin1().constData(),
                 box->parentWidget() == main_window, box->isModal(), static_cast<int>(box->buttons().size()),
                 box->informativeText().toLocal8Bit().constData());
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  });
  watcher.start(BOX_POLL_MS);
  std::thread([text, caption] { report_final(text, caption); }).detach();
  QEventLoop().exec();
}

// A device the system refuses this process for permission, as the port layer notes it: a file of
// the serial group, open to it alone (root is in no such group). Empty when the system has none.
std::string refused_device(const std::string &folder) {
  const group *serial = getgrnam(SERIAL_GROUP);
  if (serial == nullptr) return {};
  const std::string device = folder + "/ttyUSB0";
  const int fd = open(device.c_str(), O_CREAT | O_WRONLY, SERIAL_DEVICE_MODE);
  if (fd < 0) return {};
  close(fd);
  if (chown(device.c_str(), getuid(), serial->gr_gid) != 0 || chmod(device.c_str(), SERIAL_DEVICE_MODE) != 0) return {};
  return device;
}

struct FinalCase {
  const char *text;
  const char *caption;
  bool refused;             // a port was refused for permission before
  const char *informative;  // the box's informative text
};

// The box holds the message and its caption, and after a search that ended in "Connection
// Failure..." with a port refused for permission, the advice under them; no other message has it.
TEST(FinalMessage, IsAModalBoxOwnedByTheMainWindowThenExitStatus0) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string advice = "To use the serial ports, add your user to the group " + std::string(SERIAL_GROUP) +
                             ": sudo adduser $USER " + SERIAL_GROUP + ", then log out and in again.";
  const FinalCase cases[] = {
      {"Data Receive Error!!!", "ERROR", false, ""},
      {"Connection Failure...", "ERROR", false, ""},
      {"Connection Failure...", "ERROR", true, advice.c_str()},
      {"Power Error!!!", "ERROR", true, ""},
      {"Update END!!!", " ", true, ""},
  };
  std::string folder = ::testing::TempDir() + "final_box_XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string device = refused_device(folder);
  for (const FinalCase &c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.refused ? ", a port refused" : ""));
    if (c.refused && (device.empty() || getuid() != 0)) {
      std::printf("skipped: no group %s to refuse a port with, or not root\n", SERIAL_GROUP);
      continue;
    }
    const std::string shown = "box \"" + std::string(c.text) + "\" caption \"" + c.caption +
                              "\" owned 1 modal 1 buttons 1 informative \"" + c.informative + "\"";
    EXPECT_EXIT(
        {
          if (c.refused) note_port_permission_seen(device);
          show_final_message_and_press_ok(c.text, c.caption);
        },
        ::testing::ExitedWithCode(0), escaped(shown));
  }
  unlink(device.c_str());
  rmdir(folder.c_str());
}

// Nothing may store a record once the final message has begun: a close then is refused.
TEST_F(StatusDisplay, ACloseAfterTheFinalMessageHasBegunIsRefused) {
  set_final_message_begun();
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(window->isVisible());
}

}  // namespace

int main(int argc, char **argv) {
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
