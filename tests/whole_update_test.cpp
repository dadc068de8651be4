// whole_update_test.cpp: whole updates against the simulated device in virtual time: what the
// device holds afterwards, the frames on the wire, the status texts, the progress and the record.

#include <map>

#include "tests/device_fixture.h"

namespace {

struct WholeUpdate : DeviceTest, ::testing::WithParamInterface<int> {};

TEST_P(WholeUpdate, WritesEveryTargetOfTheModelInOrder) {
  const int model = GetParam();
  SimDevice &d = attach("//./COM1", model);
  store(50, model, 2, 7);  // an interrupted DSP-2 write: the normal path
  const ProcessEnded end = run();
  EXPECT_EQ(end.text, "Update END!!!");
  EXPECT_EQ(end.caption, " ");

  EXPECT_EQ(sim_device_target_order(&d), (std::vector<UpdateTarget>{1, 2, 3, 4, 0}));
  EXPECT_EQ(sim_device_frames_accepted(&d), 2698u);
  EXPECT_EQ(data_frames().size(), 2698u) << "no frame was sent twice";
  EXPECT_EQ(sim_device_mismatches(&d, find_image_set(static_cast<std::uint8_t>(model))), 0u);
  EXPECT_TRUE(sim_device_errors(&d).empty());
  const int frames_per_target[] = {504, 626, 413, 3, 1152};
  for (UpdateTarget t = 0; t < TARGET_COUNT; ++t) {
    const SimTargetState &state = sim_device_target(&d, t);
    EXPECT_EQ(state.frames_accepted, static_cast<std::uint32_t>(frames_per_target[t])) << int(t);
    EXPECT_EQ(state.repeated_frames, 0u) << int(t);
    EXPECT_EQ(state.starts, 1u) << int(t);
    EXPECT_EQ(state.ends, 1u) << int(t);
    EXPECT_FALSE(state.below_first_sent) << int(t);
  }
  // The MCU's first 8192 image bytes never reach the device.
  const SimTargetState &mcu = sim_device_target(&d, TARGET_MCU);
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(mcu.written[static_cast<std::size_t>(i)], 0) << i;
  expect_record(0, 0, 0, 0);
  EXPECT_EQ(current_target(), TARGET_MCU);
  EXPECT_EQ(current_phase(), PHASE_END);
}

INSTANTIATE_TEST_SUITE_P(Models, WholeUpdate, ::testing::Values(MODEL_3, MODEL_5, MODEL_7));

TEST_F(DeviceTest, StatusTextsFollowTheUpdate) {
  attach("//./COM1", MODEL_5);
  run();
  // Collapse the per-chunk texts to the first and last of each run.
  std::vector<std::string> texts;
  for (const std::string &t : ui_status_texts())
    if (texts.empty() || texts.back() != t) texts.push_back(t);
  std::vector<std::string> outline;
  for (const std::string &t : texts)
    if (t.find("Writing") == std::string::npos) outline.push_back(t);
  EXPECT_EQ(outline,
            (std::vector<std::string>{"Port & BaudRate Checking...", "Power ON", "DSP-1 Starting...", "DSP-1 End...",
                                      "DSP-2 Starting...", "DSP-2 End...", "VIDEO-RAM Starting...", "VIDEO-RAM End...",
                                      "VIDEO-ROM Starting...", "VIDEO-ROM End...", "MCU Starting...", "MCU End..."}));
  // KByte counts: first and last per target.
  std::map<std::string, std::pair<std::string, std::string>> counts;
  for (const std::string &t : texts) {
    const auto at = t.find(" Writing... ");
    if (at == std::string::npos) continue;
    const std::string name = t.substr(0, at);
    if (!counts.count(name)) counts[name].first = t;
    counts[name].second = t;
  }
  EXPECT_EQ(counts["MCU"],
            std::make_pair(std::string("MCU Writing... 8 KByte"), std::string("MCU Writing... 523 KByte")));
  EXPECT_EQ(counts["DSP-1"].second, "DSP-1 Writing... 640 KByte");
  EXPECT_EQ(counts["DSP-2"].second, "DSP-2 Writing... 421 KByte");
  EXPECT_EQ(counts["VIDEO-ROM"].second, "VIDEO-ROM Writing... 1178 KByte");
}

TEST_F(DeviceTest, VideoRamGoesOutInThreeFramesAndShowsItsLastCountTwice) {
  attach("//./COM1", MODEL_7);
  run();
  std::vector<Bytes> frames;
  for (const Bytes &f : data_frames())
    if (f[6] == TARGET_VIDEO_RAM) frames.push_back(f);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].size(), 1039u);
  EXPECT_EQ(frames[1].size(), 1039u);
  EXPECT_EQ(frames[2].size(), 868u);
  const std::uint32_t addresses[] = {0x500, 0x900, 0xD00};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint32_t a =
        frames[i][9] | frames[i][10] << 8 | frames[i][11] << 16 | std::uint32_t(frames[i][12]) << 24;
    EXPECT_EQ(a, addresses[i]);
  }
  // The last chunk's bytes end exactly at the image's end.
  const std::uint8_t *image = find_image_set('7')->images[TARGET_VIDEO_RAM];
  EXPECT_EQ(Bytes(frames[2].begin() + 13, frames[2].end() - 2), Bytes(image + 2048, image + 2901));

  std::vector<std::string> writing;
  for (const std::string &t : ui_status_texts())
    if (t.rfind("VIDEO-RAM Writing", 0) == 0) writing.push_back(t);
  EXPECT_EQ(writing, (std::vector<std::string>{"VIDEO-RAM Writing... 0 KByte", "VIDEO-RAM Writing... 1 KByte",
                                               "VIDEO-RAM Writing... 2 KByte", "VIDEO-RAM Writing... 2 KByte"}));
}

TEST_F(DeviceTest, ProgressRunsFromZeroPastTheEndOfEachImage) {
  attach("//./COM1", MODEL_5);
  run();
  // Per target: the range, then 0, then each chunk's image position, then the final refresh.
  std::vector<std::vector<std::int32_t>> runs;
  std::vector<std::int32_t> ranges;
  for (const UiEvent &e : ui_log()) {
    if (e.call == UI_RANGE) {
      ranges.push_back(e.value);
      runs.emplace_back();
    } else if (e.call == UI_POSITION) {
      runs.back().push_back(e.value);
    }
  }
  EXPECT_EQ(ranges, (std::vector<std::int32_t>{640584, 422080, 2901, 1179648, 524288}));
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[2], (std::vector<std::int32_t>{0, 0, 1024, 2048, 3072}));
  EXPECT_EQ(runs[0].back(), 641024) << "DSP-1 ends beyond its range: the bar shows full";
  EXPECT_EQ(runs[4][0], 0);
  EXPECT_EQ(runs[4][1], 8192) << "the MCU bar starts at its first sent byte";
  EXPECT_EQ(runs[4].back(), 524288);
  for (const auto &positions : runs)
    for (std::size_t i = 2; i < positions.size(); ++i) EXPECT_EQ(positions[i] - positions[i - 1], 1024);
}

TEST_F(DeviceTest, EachFrameCostsOneReadTimeOut) {
  attach("//./COM1", MODEL_5);
  run();
  // Discovery on COM1 (120 + 110), the power check (120 + 110), then per target a START read,
  // one read per data frame, and an END read: every read waits its full 110 ms for 30 bytes.
  const std::uint64_t reads = 5 + 2698 + 5;
  EXPECT_EQ(virtual_now_ms(), 2 * (120 + 110) + reads * READ_TIMEOUT_MS);
}

}  // namespace
