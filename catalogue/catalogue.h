// catalogue.h: the device's five targets with their addresses and sizes, the model codes, and
// the firmware image sets built into the program, looked up by model code. All of it is constant.
#pragma once

#include <cstdint>

// One byte naming a programmable part of the device. The numbers are the device's own and go on
// the wire as a frame's target byte; their order is not the order of an update.
using UpdateTarget = std::uint8_t;
inline constexpr UpdateTarget TARGET_MCU = 0;
inline constexpr UpdateTarget TARGET_DSP1 = 1;
inline constexpr UpdateTarget TARGET_DSP2 = 2;
inline constexpr UpdateTarget TARGET_VIDEO_RAM = 3;
inline constexpr UpdateTarget TARGET_VIDEO_ROM = 4;
inline constexpr UpdateTarget NO_TARGET = 5;  // no image is being moved
inline constexpr int TARGET_COUNT = 5;

struct TargetInfo {
  const char *name;                // display text, at most 9 characters
  std::uint32_t base_address;      // device address of the first byte sent
  std::int32_t image_size;         // bytes in the target's image, the same for every model
  std::int32_t first_sent_offset;  // image bytes before this offset are never sent
};

// The row of a real target, 0..4. NO_TARGET has no row.
const TargetInfo &target_info(UpdateTarget target);

// The ASCII digit with which the device names its model.
using ModelCode = std::uint8_t;
inline constexpr ModelCode MODEL_3 = '3';
inline constexpr ModelCode MODEL_5 = '5';
inline constexpr ModelCode MODEL_7 = '7';

// The five read-only images of one model, indexed by UpdateTarget. Each image holds exactly
// target_info(t).image_size bytes and has no end marker.
struct ImageSet {
  const std::uint8_t *images[TARGET_COUNT];
};

// The set of '3', '5' or '7'; nullptr for every other byte.
const ImageSet *find_image_set(std::uint8_t code);

// The set selected for the running update; nullptr until one is selected.
const ImageSet *current_image_set();
void set_current_image_set(const ImageSet *set);
