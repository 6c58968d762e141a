/*
 * Converts between the host's raw volume in 1/256 dB and the phone's 0..100. It counts whole
 * half-decibel steps above the minimum and scales that count, rounding at each stage.
 */
#include "usb/usb_volume.h"

namespace {
// With these limits: (0 - (-12288)) / 128 = 96 steps.
constexpr int kSteps = (VUSB_VOLUME_MAX_RAW - VUSB_VOLUME_MIN_RAW) / VUSB_VOLUME_RES_RAW;

// Rounded division of non-negative numbers.
int div_round(int num, int den) {
    return (num + den / 2) / den;
}
}  // namespace

int16_t usb_volume_clamp(int16_t raw) {
    if (raw < VUSB_VOLUME_MIN_RAW) return VUSB_VOLUME_MIN_RAW;
    if (raw > VUSB_VOLUME_MAX_RAW) return VUSB_VOLUME_MAX_RAW;
    return raw;
}

int usb_volume_to_phone(int16_t raw) {
    // Example: raw -6144 (-24 dB) gives 6144 / 128 = 48 steps, and 48 * 100 / 96 = 50.
    int step = div_round(usb_volume_clamp(raw) - VUSB_VOLUME_MIN_RAW, VUSB_VOLUME_RES_RAW);
    return div_round(step * VUSB_PHONE_VOLUME_MAX, kSteps);
}

int16_t usb_volume_from_phone(int phone) {
    if (phone < 0) phone = 0;
    if (phone > VUSB_PHONE_VOLUME_MAX) phone = VUSB_PHONE_VOLUME_MAX;
    // Example: 50 gives (4800 + 50) / 100 = 48 steps, back to -12288 + 48 * 128 = -6144.
    int step = div_round(phone * kSteps, VUSB_PHONE_VOLUME_MAX);
    return static_cast<int16_t>(VUSB_VOLUME_MIN_RAW + step * VUSB_VOLUME_RES_RAW);
}
