// port_listing_test.cpp: the listing of --list-ports from the probes of the 15 ports: every place
// in order, the state's words in one column, where it leads and the probe's few words more.

#include "app/port_listing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "serial/port/port_probe.h"

namespace {

// The probes this test's system gives; a place not named leads nowhere.
const std::map<std::string, PortProbe> PROBES = {
    {"//./COM1", {PORT_FREE, "/dev/ttyUSB0", ""}},
    {"//./COM2", {PORT_HELD, "/dev/pts/3", "locked by process 77 (picocom)"}},
    {"//./COM3", {PORT_MISSING, "/dev/ttyACM0", ""}},
    {"//./COM4", {PORT_NOT_SERIAL, "/srv/bench/plain-file", "a plain file"}},
    {"//./COM15", {PORT_NO_PERMISSION, "/dev/ttyS0", "needs the group dialout"}},
};

}  // namespace

PortProbe port_probe(const char *name) {
  const auto found = PROBES.find(name);
  return found != PROBES.end() ? found->second : PortProbe{PORT_NOT_MAPPED, "", "no entry in the port map"};
}

namespace {

TEST(PortListing, EveryPlaceInOrderWithItsStateAndWhereItLeads) {
  std::string expected =
      "COM1   free                     /dev/ttyUSB0\n"
      "COM2   held by another program  /dev/pts/3 (locked by process 77 (picocom))\n"
      "COM3   missing                  /dev/ttyACM0\n"
      "COM4   not a serial device      /srv/bench/plain-file (a plain file)\n";
  for (int place = 5; place <= 14; ++place)
    expected += "COM" + std::to_string(place) + (place < 10 ? "   " : "  ") +
                "not mapped               (no entry in the port map)\n";
  expected += "COM15  no permission            /dev/ttyS0 (needs the group dialout)\n";
  EXPECT_EQ(port_listing(), expected);
}

}  // namespace
