// images.h: the eight firmware image contents that the build embeds as read-only data.
// Each symbol is the first byte of one image file; the lengths come from the target table.
#pragma once

#include <cstdint>

extern "C" {
extern const std::uint8_t image_mcu_3[] asm("updater_image_mcu_3");
extern const std::uint8_t image_mcu_5[] asm("updater_image_mcu_5");
extern const std::uint8_t image_mcu_7[] asm("updater_image_mcu_7");
extern const std::uint8_t image_dsp1[] asm("updater_image_dsp1");
extern const std::uint8_t image_dsp2[] asm("updater_image_dsp2");
extern const std::uint8_t image_video_ram[] asm("updater_image_video_ram");
extern const std::uint8_t image_video_rom_57[] asm("updater_image_video_rom_57");
extern const std::uint8_t image_video_rom_3[] asm("updater_image_video_rom_3");
}
