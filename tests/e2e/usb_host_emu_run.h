// A device record exported over USB/IP for a host on loopback, and
// usb-host-emu run against the export server with its "key: value" output
// kept.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "usb/usb_descriptors.h"
#include "usb/usb_device.h"
#include "usb/usb_requests.h"
#include "usb/vbus_usbip.h"

// Exports dev (its identity and hooks already set) through a USB/IP server
// on a free loopback port, plugged in as port 1 with its queues ready; *port
// is the server's port. Use with ASSERT_NO_FATAL_FAILURE.
inline void export_over_usbip(vusb_handle *dev, int event_socket, int *port) {
    dev->event_socket = event_socket;
    dev->driver = vbus_usbip_create("127.0.0.1", 0);
    ASSERT_EQ(0, dev->driver->open());
    *port = vbus_usbip_local_port(dev->driver.get());
    ASSERT_EQ(0, usb_device_build_descriptors(dev));
    vbus_device_summary summary;
    ASSERT_EQ(0, usb_fill_device_summary(dev, &summary));
    dev->plugin_info.port = 1;
    dev->port = 1;
    ASSERT_EQ(0, dev->driver->plug_in(dev->plugin_info, summary));
    dev->plugged = 1;
    dev->int_queue.restart(nullptr);
    dev->cp_cache_list.restart(&dev->cp_ticking);
    dev->pb_cache_list.restart(&dev->pb_ticking);
}

struct run_result {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;
    bool has(const std::string &line) const { return out.find(line) != std::string::npos; }
    // The number after "key " on the line that starts with prefix.
    long number(const std::string &prefix, const std::string &key) const {
        size_t at = out.find(prefix);
        if (at == std::string::npos) return -1;
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        size_t k = line.find(" " + key + " ");
        return k == std::string::npos ? -1 : strtol(line.c_str() + k + key.size() + 2, nullptr, 10);
    }
};

inline run_result run_usb_host_emu(int port, const std::string &args) {
    std::string cmd = std::string(OSTRELLE_BIN_DIR) + "/usb-host-emu --port " +
                      std::to_string(port) + " " + args + " 2>&1";
    run_result r;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return r;
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) r.out += buf;
    int rc = pclose(f);
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return r;
}
