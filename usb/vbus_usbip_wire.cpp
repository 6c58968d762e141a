/*
 * Converts USB/IP records between their in-memory form and fixed wire layouts: the op header
 * (version, code, status), the device record with optional interface entries, the busid field, the
 * URB header and iso descriptors. Each encoder writes fields at fixed offsets and the matching
 * decoder reads the same offsets, so a pair round-trips except where the interface count is
 * capped. Text fields pass through put_text and get_text; numeric fields pass through the put_be
 * and get_be helpers. The device functions check the buffer size and return the bytes used, or 0
 * when it is too small; the header and iso functions leave sizing to the caller.
 */
#include "usb/vbus_usbip_wire.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace {

// A fixed-size text field: zero-filled, always zero-terminated.
void put_text(uint8_t *p, size_t field, const std::string &text) {
    memset(p, 0, field);
    // Copying at most field-1 bytes keeps the final byte zero. For example, a 40-character text in
    // a 32-byte field keeps 31 characters.
    memcpy(p, text.data(), std::min(text.size(), field - 1));
}

std::string get_text(const uint8_t *p, size_t field) {
    const void *nul = memchr(p, 0, field);
    // With no NUL inside the field, the whole field becomes the string, so a peer that fills it
    // completely cannot make the read run past the field.
    size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - p) : field;
    return std::string(reinterpret_cast<const char *>(p), n);
}

// Offsets inside the 312-byte device record.
constexpr size_t DEV_BUSID = USBIP_PATH_SIZE;
// Each offset is chained from the one before it. Changing one width shifts every later field, and
// the static_assert below then stops the build unless the total still matches the record size.
constexpr size_t DEV_BUSNUM = DEV_BUSID + USBIP_BUSID_SIZE;
constexpr size_t DEV_DEVNUM = DEV_BUSNUM + 4;
constexpr size_t DEV_SPEED = DEV_DEVNUM + 4;
constexpr size_t DEV_VID = DEV_SPEED + 4;
constexpr size_t DEV_PID = DEV_VID + 2;
constexpr size_t DEV_BCD = DEV_PID + 2;
constexpr size_t DEV_CLASS = DEV_BCD + 2;
static_assert(DEV_CLASS + 6 == USBIP_DEVICE_SIZE, "device record layout");

}  // namespace

void usbip_encode_op_common(const usbip_op_common &op, uint8_t out[USBIP_OP_COMMON_SIZE]) {
    put_be16(out, op.version);
    put_be16(out + 2, op.code);
    put_be32(out + 4, op.status);
}

usbip_op_common usbip_decode_op_common(const uint8_t in[USBIP_OP_COMMON_SIZE]) {
    return usbip_op_common{get_be16(in), get_be16(in + 2), get_be32(in + 4)};
}

size_t usbip_encode_device(const usbip_device_record &dev, bool with_interfaces, uint8_t *out,
                           size_t out_size) {
    // Only up to USBIP_MAX_INTERFACES entries are written, and that capped count is what b[5]
    // carries.
    size_t nif = std::min<size_t>(dev.summary.num_interfaces, USBIP_MAX_INTERFACES);
    size_t need = USBIP_DEVICE_SIZE + (with_interfaces ? nif * USBIP_INTERFACE_SIZE : 0);
    // Nothing is written when the buffer is short. A caller that adds the return value to its
    // length then simply sends no record.
    if (out_size < need) return 0;
    const vbus_device_summary &s = dev.summary;
    put_text(out, USBIP_PATH_SIZE, dev.path);
    put_text(out + DEV_BUSID, USBIP_BUSID_SIZE, dev.busid);
    put_be32(out + DEV_BUSNUM, dev.busnum);
    put_be32(out + DEV_DEVNUM, dev.devnum);
    put_be32(out + DEV_SPEED, dev.speed);
    put_be16(out + DEV_VID, s.vid);
    put_be16(out + DEV_PID, s.pid);
    put_be16(out + DEV_BCD, s.bcd_device);
    uint8_t *b = out + DEV_CLASS;
    b[0] = s.dev_class;
    b[1] = s.dev_subclass;
    b[2] = s.dev_protocol;
    b[3] = s.configuration_value;
    b[4] = s.num_configurations;
    // The count that travels is the count of entries that follow.
    b[5] = static_cast<uint8_t>(nif);
    if (with_interfaces) {
        uint8_t *p = out + USBIP_DEVICE_SIZE;
        for (size_t i = 0; i < nif; i++, p += USBIP_INTERFACE_SIZE) {
            p[0] = s.ifaces[i].cls;
            p[1] = s.ifaces[i].subclass;
            p[2] = s.ifaces[i].protocol;
            // The fourth byte of each interface entry is padding and is sent as zero.
            p[3] = 0;
        }
    }
    return need;
}

size_t usbip_decode_device(const uint8_t *in, size_t in_len, bool with_interfaces,
                           usbip_device_record *dev) {
    if (in_len < USBIP_DEVICE_SIZE) return 0;
    vbus_device_summary &s = dev->summary;
    dev->path = get_text(in, USBIP_PATH_SIZE);
    dev->busid = get_text(in + DEV_BUSID, USBIP_BUSID_SIZE);
    dev->busnum = get_be32(in + DEV_BUSNUM);
    dev->devnum = get_be32(in + DEV_DEVNUM);
    dev->speed = get_be32(in + DEV_SPEED);
    s.vid = get_be16(in + DEV_VID);
    s.pid = get_be16(in + DEV_PID);
    s.bcd_device = get_be16(in + DEV_BCD);
    const uint8_t *b = in + DEV_CLASS;
    s.dev_class = b[0];
    s.dev_subclass = b[1];
    s.dev_protocol = b[2];
    s.configuration_value = b[3];
    s.num_configurations = b[4];
    s.num_interfaces = b[5];
    // Without interface entries, only the fixed record is consumed, even though b[5] has already
    // been stored as num_interfaces.
    if (!with_interfaces) return USBIP_DEVICE_SIZE;
    // The size uses the count as received, not the cap, so the caller steps past every entry the
    // peer sent.
    size_t need = USBIP_DEVICE_SIZE + size_t{s.num_interfaces} * USBIP_INTERFACE_SIZE;
    if (in_len < need) return 0;
    const uint8_t *p = in + USBIP_DEVICE_SIZE;
    for (size_t i = 0; i < s.num_interfaces; i++, p += USBIP_INTERFACE_SIZE) {
        // More interfaces than the summary holds are consumed but not kept.
        if (i >= USBIP_MAX_INTERFACES) continue;
        s.ifaces[i].cls = p[0];
        s.ifaces[i].subclass = p[1];
        s.ifaces[i].protocol = p[2];
    }
    return need;
}

std::string usbip_decode_busid(const uint8_t in[USBIP_BUSID_SIZE]) {
    return get_text(in, USBIP_BUSID_SIZE);
}

void usbip_encode_busid(const std::string &busid, uint8_t out[USBIP_BUSID_SIZE]) {
    put_text(out, USBIP_BUSID_SIZE, busid);
}

void usbip_encode_header(const vbus_pdu_header &hdr, uint8_t out[USBIP_HEADER_SIZE]) {
    // The order of this array is the wire order: ten 32-bit words at offset 4*i, then the setup
    // bytes copied unchanged from offset 40.
    const uint32_t words[10] = {hdr.command, hdr.seqnum,         hdr.devid,  hdr.direction,
                                hdr.ep,      hdr.flags_status,   hdr.length, hdr.start_frame,
                                hdr.packets, hdr.interval_errors};
    for (int i = 0; i < 10; i++) put_be32(out + 4 * i, words[i]);
    memcpy(out + 40, hdr.setup, sizeof hdr.setup);
}

void usbip_decode_header(const uint8_t in[USBIP_HEADER_SIZE], vbus_pdu_header *hdr) {
    hdr->command = get_be32(in);
    hdr->seqnum = get_be32(in + 4);
    hdr->devid = get_be32(in + 8);
    hdr->direction = get_be32(in + 12);
    hdr->ep = get_be32(in + 16);
    hdr->flags_status = get_be32(in + 20);
    hdr->length = get_be32(in + 24);
    hdr->start_frame = get_be32(in + 28);
    hdr->packets = get_be32(in + 32);
    hdr->interval_errors = get_be32(in + 36);
    memcpy(hdr->setup, in + 40, sizeof hdr->setup);
}

// Each descriptor holds four 32-bit fields at offsets 0, 4, 8 and 12. The output must hold count *
// USBIP_ISO_DESC_SIZE bytes, and that size is not checked here.
void usbip_encode_iso(const vbus_iso_desc *iso, size_t count, uint8_t *out) {
    for (size_t i = 0; i < count; i++, out += USBIP_ISO_DESC_SIZE) {
        put_be32(out, iso[i].offset);
        put_be32(out + 4, iso[i].length);
        put_be32(out + 8, iso[i].actual_length);
        put_be32(out + 12, iso[i].status);
    }
}

void usbip_decode_iso(const uint8_t *in, size_t count, vbus_iso_desc *iso) {
    for (size_t i = 0; i < count; i++, in += USBIP_ISO_DESC_SIZE) {
        iso[i].offset = get_be32(in);
        iso[i].length = get_be32(in + 4);
        iso[i].actual_length = get_be32(in + 8);
        iso[i].status = get_be32(in + 12);
    }
}
