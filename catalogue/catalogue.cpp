// catalogue.cpp: the constant target table and the three image sets over the embedded images.

#include "catalogue/catalogue.h"

#include <atomic>

#include "catalogue/images/images.h"

namespace {

constexpr TargetInfo TARGET_TABLE[TARGET_COUNT] = {
    {"MCU", 0x08002000u, 0x80000, 0x2000}, {"DSP-1", 0x90010000u, 0x9C648, 0},      {"DSP-2", 0x90010000u, 0x670C0, 0},
    {"VIDEO-RAM", 0x00000500u, 0xB55, 0},  {"VIDEO-ROM", 0x00400000u, 0x120000, 0},
};

// '5' and '7' share the four DSP and VIDEO images; '3' shares DSP-1, DSP-2 and VIDEO-RAM with them
// and has its own VIDEO-ROM. Every model has its own MCU image.
const ImageSet SET_3 = {{image_mcu_3, image_dsp1, image_dsp2, image_video_ram, image_video_rom_3}};
const ImageSet SET_5 = {{image_mcu_5, image_dsp1, image_dsp2, image_video_ram, image_video_rom_57}};
const ImageSet SET_7 = {{image_mcu_7, image_dsp1, image_dsp2, image_video_ram, image_video_rom_57}};

std::atomic<const ImageSet *> selected_set{nullptr};

}  // namespace

const TargetInfo &target_info(UpdateTarget target) { return TARGET_TABLE[target]; }

const ImageSet *find_image_set(std::uint8_t code) {
  switch (code) {
    case MODEL_3:
      return &SET_3;
    case MODEL_5:
      return &SET_5;
    case MODEL_7:
      return &SET_7;
    default:
      return nullptr;
  }
}

const ImageSet *current_image_set() { return selected_set.load(); }
void set_current_image_set(const ImageSet *set) { selected_set.store(set); }
