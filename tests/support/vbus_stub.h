// A bus backend whose set-up calls succeed and do nothing: the base of the
// doubles in tests, fuzz targets and benchmarks, which add how PDUs come in
// and where the replies go.
#pragma once

#include <cstring>

#include "usb/vbus.h"

class vbus_stub : public vbus_backend {
  public:
    int open() override { return 0; }
    int port_status(uint8_t status[VBUS_PORT_COUNT]) override {
        memset(status, 0, VBUS_PORT_COUNT);
        return 0;
    }
    int plug_in(const vbus_plugin_info &, const vbus_device_summary &) override { return 0; }
    void close() override {}
};
