// The USB/IP export server backend (vbus_usbip_create in vbus.h). Extra
// entry points for callers that bind to port 0 and need the port in use.
#pragma once

#include "usb/vbus.h"

// Connections between accept and the end of their request. A new one beyond
// this drops the oldest: the only rightful clients are the local host's
// tools, which speak at once, so a full house means someone is holding
// connections open.
constexpr int VBUS_USBIP_MAX_PENDING = 8;
// From accept to the whole request (and our reply written).
constexpr int VBUS_USBIP_HANDSHAKE_MS = 3000;

// Port the export server listens on after open(), or -1 when the backend is
// not an open export server.
int vbus_usbip_local_port(vbus_backend *backend);
