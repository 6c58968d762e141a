// The real virtual device behind the session's device seam.
#pragma once

#include "usb/session_device.h"

// The operations of this library's virtual USB device, for the session
// (the program hands them to pair_manager_init).
const session_device_ops *usb_session_ops();
