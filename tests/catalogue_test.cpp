// catalogue_test.cpp: the target table, the image sets and the relations between the images.

#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <cstring>

#include "protocol/frame.h"

namespace {

bool same_bytes(const std::uint8_t *a, const std::uint8_t *b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

std::size_t size_of(UpdateTarget t) { return static_cast<std::size_t>(target_info(t).image_size); }

TEST(Catalogue, TargetTableHasTheDeviceAddressesAndSizes) {
  struct Row {
    UpdateTarget target;
    const char *name;
    std::uint32_t base;
    std::int32_t size;
    std::int32_t first_sent;
  };
  const Row rows[] = {
      {TARGET_MCU, "MCU", 0x08002000u, 524288, 8192},         {TARGET_DSP1, "DSP-1", 0x90010000u, 640584, 0},
      {TARGET_DSP2, "DSP-2", 0x90010000u, 422080, 0},         {TARGET_VIDEO_RAM, "VIDEO-RAM", 0x500u, 2901, 0},
      {TARGET_VIDEO_ROM, "VIDEO-ROM", 0x400000u, 1179648, 0},
  };
  for (const Row &row : rows) {
    const TargetInfo &info = target_info(row.target);
    EXPECT_STREQ(info.name, row.name);
    EXPECT_LE(std::strlen(info.name), 9u);
    EXPECT_EQ(info.base_address, row.base) << row.name;
    EXPECT_EQ(info.image_size, row.size) << row.name;
    EXPECT_EQ(info.first_sent_offset, row.first_sent) << row.name;
  }
}

TEST(Catalogue, OnlyTheThreeModelCodesHaveASet) {
  for (int code = 0; code < 256; ++code) {
    const bool model = code == '3' || code == '5' || code == '7';
    EXPECT_EQ(find_image_set(static_cast<std::uint8_t>(code)) != nullptr, model) << "code " << code;
  }
}

TEST(Catalogue, ModelsFiveAndSevenShareEverythingButTheMcu) {
  const ImageSet *five = find_image_set('5');
  const ImageSet *seven = find_image_set('7');
  for (UpdateTarget t = TARGET_DSP1; t <= TARGET_VIDEO_ROM; ++t) EXPECT_EQ(five->images[t], seven->images[t]);
  EXPECT_TRUE(same_bytes(five->images[TARGET_MCU], seven->images[TARGET_MCU], 8192));
  EXPECT_FALSE(
      same_bytes(five->images[TARGET_MCU] + 8192, seven->images[TARGET_MCU] + 8192, size_of(TARGET_MCU) - 8192));
}

TEST(Catalogue, ModelThreeDiffersFromSevenOnlyInVideoRomAndMcu) {
  const ImageSet *three = find_image_set('3');
  const ImageSet *seven = find_image_set('7');
  for (UpdateTarget t : {TARGET_DSP1, TARGET_DSP2, TARGET_VIDEO_RAM})
    EXPECT_TRUE(same_bytes(three->images[t], seven->images[t], size_of(t))) << int(t);
  EXPECT_FALSE(same_bytes(three->images[TARGET_VIDEO_ROM], seven->images[TARGET_VIDEO_ROM], size_of(TARGET_VIDEO_ROM)));
  EXPECT_TRUE(same_bytes(three->images[TARGET_MCU], seven->images[TARGET_MCU], 8192));
  EXPECT_FALSE(
      same_bytes(three->images[TARGET_MCU] + 8192, seven->images[TARGET_MCU] + 8192, size_of(TARGET_MCU) - 8192));
}

TEST(Catalogue, TheEightContentsAreDistinct) {
  const ImageSet *three = find_image_set('3');
  const ImageSet *five = find_image_set('5');
  // The MCU images of '3' and '5' differ after their shared start ('7' is compared above).
  const std::size_t mcu = size_of(TARGET_MCU) - 8192;
  EXPECT_FALSE(same_bytes(three->images[TARGET_MCU] + 8192, five->images[TARGET_MCU] + 8192, mcu));
  // No two targets' images of one set start alike (a swapped image would go unnoticed otherwise).
  for (UpdateTarget a = 0; a < TARGET_COUNT; ++a)
    for (UpdateTarget b = a + 1; b < TARGET_COUNT; ++b)
      EXPECT_FALSE(same_bytes(five->images[a], five->images[b], 64)) << int(a) << " " << int(b);
}

TEST(Catalogue, ImageSizesGiveTheDataFrameCountsOfAnUpdate) {
  struct Row {
    UpdateTarget target;
    int frames;
    int last_chunk;
  };
  const Row rows[] = {{TARGET_MCU, 504, 1024},
                      {TARGET_DSP1, 626, 584},
                      {TARGET_DSP2, 413, 192},
                      {TARGET_VIDEO_RAM, 3, 853},
                      {TARGET_VIDEO_ROM, 1152, 1024}};
  int total = 0;
  for (const Row &row : rows) {
    const TargetInfo &info = target_info(row.target);
    const int sent = info.image_size - info.first_sent_offset;
    const int frames = (sent + CHUNK_SIZE - 1) / CHUNK_SIZE;
    EXPECT_EQ(frames, row.frames) << info.name;
    EXPECT_EQ(sent - (frames - 1) * CHUNK_SIZE, row.last_chunk) << info.name;
    total += frames;
  }
  EXPECT_EQ(total, 2698);
}

TEST(Catalogue, SelectedSetStartsEmptyAndHoldsWhatWasSet) {
  set_current_image_set(nullptr);
  EXPECT_EQ(current_image_set(), nullptr);
  set_current_image_set(find_image_set('3'));
  EXPECT_EQ(current_image_set(), find_image_set('3'));
  set_current_image_set(nullptr);
}

}  // namespace
