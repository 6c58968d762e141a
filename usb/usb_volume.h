// The speaker volume as the host sees it and as the phone takes it. The
// feature unit announces a range in decibels (1/256 dB steps, signed 16
// bits, as USB audio class 1 counts them) so that a desktop's mixer and
// sound server can step it sensibly; the phone takes 0..100. The two are
// mapped onto each other monotonically, and a value the host sets comes
// back unchanged after a round trip through the phone's scale.
#pragma once

#include <cstdint>

constexpr int16_t VUSB_VOLUME_MIN_RAW = -48 * 256;  // -48 dB
constexpr int16_t VUSB_VOLUME_MAX_RAW = 0;          // 0 dB
constexpr int16_t VUSB_VOLUME_RES_RAW = 128;        // 0.5 dB steps
constexpr int VUSB_PHONE_VOLUME_MAX = 100;          // the phone's scale is 0..100

// Host value (clamped to the range, rounded to the nearest step) to the
// phone's 0..100.
int usb_volume_to_phone(int16_t raw);
// The phone's 0..100 (clamped) to the host value of the nearest step.
int16_t usb_volume_from_phone(int phone);
// Clamps a value the host wrote into the announced range.
int16_t usb_volume_clamp(int16_t raw);
