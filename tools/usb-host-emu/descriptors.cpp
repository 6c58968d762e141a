/*
 * Decodes the standard USB device and configuration descriptors, plus the audio-class and HID
 * parts of a configuration, into a device_info. parse_device_descriptor reads the fixed 18-byte
 * device descriptor. parse_config_descriptor walks a configuration set one descriptor at a time,
 * remembering the current interface so that endpoints, audio formats and class-specific units are
 * credited to it, then links feature units to the USB streaming terminals once the walk ends.
 * find_endpoint searches the endpoint list that walk builds, and string_text turns a string
 * descriptor into printable text.
 */
#include "descriptors.h"
#include "platform/byte_order.h"

namespace {

constexpr uint8_t DT_DEVICE = 1, DT_CONFIG = 2, DT_INTERFACE = 4, DT_ENDPOINT = 5,
                  DT_CS_INTERFACE = 0x24, DT_HID = 0x21;
constexpr uint8_t AC_INPUT_TERMINAL = 2, AC_OUTPUT_TERMINAL = 3, AC_FEATURE_UNIT = 6;
constexpr uint8_t AS_FORMAT_TYPE = 2;
constexpr uint16_t TERMINAL_USB_STREAMING = 0x0101;
constexpr uint8_t CLASS_AUDIO = 1, SUBCLASS_CONTROL = 1, SUBCLASS_STREAMING = 2, CLASS_HID = 3;

}  // namespace

bool parse_device_descriptor(const std::vector<uint8_t> &d, device_info *info, std::string *error) {
    // bLength must be exactly 18 and the reply at least that long; a longer reply is accepted and
    // its extra bytes ignored.
    if (d.size() < 18 || d[0] != 18 || d[1] != DT_DEVICE) {
        *error = "device descriptor malformed (" + std::to_string(d.size()) + " bytes)";
        return false;
    }
    // Multi-byte fields are little-endian as USB defines them, e.g. bytes 00 02 at offset 2 give
    // bcdUSB 0x0200.
    info->bcd_usb = get_le16(&d[2]);
    info->max_packet0 = d[7];
    info->vid = get_le16(&d[8]);
    info->pid = get_le16(&d[10]);
    info->bcd_device = get_le16(&d[12]);
    info->i_manufacturer = d[14];
    info->i_product = d[15];
    info->i_serial = d[16];
    info->num_configurations = d[17];
    return true;
}

bool parse_config_descriptor(const std::vector<uint8_t> &d, device_info *info, std::string *error) {
    // A 9-byte reply holding only the configuration header passes, so the caller can first learn
    // wTotalLength and then call again with the whole set.
    if (d.size() < 9 || d[0] != 9 || d[1] != DT_CONFIG) {
        *error = "configuration descriptor malformed";
        return false;
    }
    info->total_length = get_le16(&d[2]);
    info->num_interfaces = d[4];
    info->configuration_value = d[5];
    info->attributes = d[7];
    info->max_power = d[8];
    // Endpoints and the descriptor count are reset so a second call on the full set doesn't add to
    // the header pass; string_indices is not cleared here.
    info->endpoints.clear();
    info->descriptors = 0;
    // Interface, alternate, class and subclass of the most recent interface descriptor; every
    // later descriptor is credited to it.
    uint8_t iface = 0, alt = 0, cls = 0, subclass = 0;
    // Terminal ids of the USB streaming terminals, to tell the two paths apart.
    std::vector<uint8_t> usb_in_terminals, usb_out_sources;
    // Feature units are gathered first and matched after the walk, because a terminal may come
    // after the unit it refers to.
    std::vector<std::pair<uint8_t, std::pair<uint8_t, uint8_t>>> units;  // id, (source, controls)
    size_t pos = 0;
    while (pos < d.size()) {
        uint8_t len = d[pos];
        // A length under 2 would stop pos from advancing, and one past the end would read outside
        // d, so both end the parse.
        if (len < 2 || pos + len > d.size()) {
            *error = "descriptor at offset " + std::to_string(pos) + " runs past the set";
            return false;
        }
        const uint8_t *p = &d[pos];
        // Counts every descriptor in the set, the configuration descriptor itself included.
        info->descriptors++;
        if (p[1] == DT_INTERFACE && len >= 9) {
            iface = p[2];
            alt = p[3];
            cls = p[5];
            subclass = p[6];
            // iInterface; zero means the interface has no string.
            if (p[8]) info->string_indices.push_back(p[8]);
            if (cls == CLASS_HID) info->hid_interface = iface;
        } else if (p[1] == 0x0B && len >= 8) {  // interface association
            if (p[7]) info->string_indices.push_back(p[7]);
        } else if (p[1] == DT_ENDPOINT && len >= 7) {
            // Fields are bEndpointAddress, bmAttributes, wMaxPacketSize and bInterval, then the
            // owning interface and alternate.
            info->endpoints.push_back({p[2], p[3], get_le16(p + 4), p[6], iface, alt});
            if (cls == CLASS_AUDIO && subclass == SUBCLASS_STREAMING) {
                // Bit 7 of the address set means IN, device to host, which is capture; with
                // several streaming endpoints the last one seen for each direction wins.
                if (p[2] & 0x80)
                    info->capture_interface = iface;
                else
                    info->playback_interface = iface;
            }
        } else if (p[1] == DT_HID && len >= 9) {
            // wDescriptorLength of the report descriptor, later used as the read length for it.
            info->hid_report_length = get_le16(p + 7);
        } else if (p[1] == DT_CS_INTERFACE && cls == CLASS_AUDIO && len >= 3) {
            if (subclass == SUBCLASS_CONTROL) {
                // A USB streaming input terminal carries audio from the host into the device, and
                // its bTerminalID is at offset 3; an output terminal's bSourceID at offset 7 names
                // the unit feeding the stream back to the host. For a feature unit, controls is
                // bmaControls(0), or 0 when bControlSize is 0.
                if (p[2] == AC_INPUT_TERMINAL && len >= 6 &&
                    get_le16(p + 4) == TERMINAL_USB_STREAMING)
                    usb_in_terminals.push_back(p[3]);
                else if (p[2] == AC_OUTPUT_TERMINAL && len >= 8 &&
                         get_le16(p + 4) == TERMINAL_USB_STREAMING)
                    usb_out_sources.push_back(p[7]);
                else if (p[2] == AC_FEATURE_UNIT && len >= 7)
                    units.push_back({p[3], {p[4], p[5] >= 1 ? p[6] : uint8_t{0}}});
            } else if (subclass == SUBCLASS_STREAMING && p[2] == AS_FORMAT_TYPE && len >= 11) {
                // tSamFreq is 3 bytes little-endian at offset 8, the first listed rate: bytes 80
                // BB 00 give 48000.
                int rate = p[8] | p[9] << 8 | p[10] << 16;
                bool capture = false;
                // The endpoint follows the format; the direction is settled by
                // looking ahead within this alternate setting.
                for (size_t q = pos + len; q + 2 < d.size() && d[q] >= 2; q += d[q]) {
                    // Reaching the next interface descriptor without an endpoint leaves capture
                    // false, so the format counts as playback.
                    if (d[q + 1] == DT_INTERFACE) break;
                    if (d[q + 1] == DT_ENDPOINT && q + 2 < d.size()) {
                        capture = d[q + 2] & 0x80;
                        break;
                    }
                }
                (capture ? info->capture_rate : info->playback_rate) = rate;
                (capture ? info->capture_channels : info->playback_channels) = p[4];
                (capture ? info->capture_subframe : info->playback_subframe) = p[5];
            }
        }
        pos += len;
    }
    // Speaker unit: a feature unit whose source is a USB streaming input terminal. Mic unit: a
    // feature unit that is itself the source of a USB streaming output terminal. When several
    // match, the last in the list wins.
    for (const auto &u : units) {
        for (uint8_t t : usb_in_terminals)
            if (u.second.first == t) {
                info->speaker_unit = u.first;
                info->speaker_controls = u.second.second;
            }
        for (uint8_t s : usb_out_sources)
            if (u.first == s) {
                info->mic_unit = u.first;
                info->mic_controls = u.second.second;
            }
    }
    return true;
}

// Returns a pointer into info.endpoints that stays valid only until that vector next changes; the
// first match wins, nullptr if none.
const ep_info *find_endpoint(const device_info &info, uint8_t address) {
    for (const auto &e : info.endpoints)
        if (e.address == address) return &e;
    return nullptr;
}

// String descriptors hold UTF-16LE after a 2-byte header; any character outside the printable
// single-byte range becomes '?'. E.g. {6,3,'A',0,'B',0} gives "AB".
std::string string_text(const std::vector<uint8_t> &d) {
    std::string s;
    if (d.size() < 2) return s;
    // bLength bounds the text, clipped to the bytes actually received; an odd trailing byte is
    // dropped.
    size_t n = std::min<size_t>(d[0], d.size());
    for (size_t i = 2; i + 1 < n; i += 2)
        s.push_back(d[i + 1] || d[i] < 0x20 ? '?' : static_cast<char>(d[i]));
    return s;
}
