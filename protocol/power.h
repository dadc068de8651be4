// power.h: makes sure the device is switched on before the targets are written: asks for the
// power state, switches a device in standby on, and ends the update when it gets no usable answer.
#pragma once

#include <cstdint>

inline constexpr std::uint8_t POWER_QUERY[5] = {'P', '1', 'P', '?', '\n'};
inline constexpr std::uint8_t POWER_ON_REPLY[5] = {'P', '1', 'P', '1', '\n'};
inline constexpr std::uint8_t POWER_STANDBY_REPLY[5] = {'P', '1', 'P', '0', '\n'};
inline constexpr std::uint8_t POWER_ON_COMMAND[5] = {'P', '1', 'P', '1', '\n'};
inline constexpr int POWER_TEXT_LENGTH = 5;
inline constexpr int POWER_ATTEMPTS = 3;
inline constexpr std::uint32_t POWER_REPLY_DELAY_MS = 120;
inline constexpr std::uint32_t POWER_ON_SETTLE_MS = 10000;

// Returns when the device said it is on, or said it is in standby and was told to switch on;
// otherwise clears the resume record and reports "Power Error!!!".
void check_power();
