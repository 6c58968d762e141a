/*
 * Decodes message bodies received from the phone into caller-supplied structs and buffers. Readers
 * that take a format version read fixed binary layouts when it is 0 and a JSON object through
 * json_doc for any other value. duvo_read_text and duvo_read_u16_net only read raw bytes, and
 * three other readers only accept JSON. The helpers in the anonymous namespace look up members
 * with fallbacks and copy text with a NUL at the end, logging any cut. Each reader returns LINK_OK
 * or a DUVO_ERR_* code, and several of them reset their outputs before parsing.
 */
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>

#include "link/duvo_body.h"
#include "platform/byte_order.h"
#include "platform/log.h"

namespace {

// Width of one 32-bit wire field. A paired-info body of exactly this length also means a conflict,
// and an old call-start body starts with a port of this width.
constexpr size_t k_le32_size = 4;

// Parsed JSON body, released on scope exit. The body need not end in NUL.
struct json_doc {
    // Null when the body is empty, cannot be parsed or is not an object, so the lookups below then
    // see every member as absent.
    cJSON *root;
    // cJSON_ParseWithLength stops at len, so a body without a NUL is not read past its end.
    json_doc(const uint8_t *body, size_t len)
        : root(body && len ? cJSON_ParseWithLength(reinterpret_cast<const char *>(body), len)
                           : nullptr) {
        // A top-level array, string or number is freed and treated like unparsable input.
        if (root && !cJSON_IsObject(root)) {
            cJSON_Delete(root);
            root = nullptr;
        }
    }
    ~json_doc() { cJSON_Delete(root); }
    // Copying is deleted so that the tree has one owner and is freed exactly once.
    json_doc(const json_doc &) = delete;
    json_doc &operator=(const json_doc &) = delete;
};

// cJSON_GetObjectItem matches keys without regard to case.
const cJSON *item(const json_doc &d, const char *key) {
    return d.root ? cJSON_GetObjectItem(d.root, key) : nullptr;
}

// A number's integer value, or def when absent or not a number.
int number(const json_doc &d, const char *key, int def) {
    const cJSON *it = item(d, key);
    // valueint is cJSON's integer form of the number, so a fraction is dropped (3.7 gives 3). A
    // member of any other type also gives def.
    return cJSON_IsNumber(it) ? it->valueint : def;
}

// The returned pointer belongs to the cJSON tree and is only valid while d lives, so callers copy
// it before d goes out of scope.
const char *text(const json_doc &d, const char *key) {
    const cJSON *it = item(d, key);
    return cJSON_IsString(it) ? it->valuestring : nullptr;
}

// NUL-ended copy of at most cap - 1 bytes; a cut is logged.
size_t copy_text(const char *src, size_t len, char *out, size_t cap) {
    // strnlen stops at the first NUL inside len. For example, len 10 with "ab\0..." gives n 2.
    size_t n = strnlen(src, len);
    // Example: n 20 with cap 16 copies 15 bytes, writes the NUL at out[15] and returns 15.
    if (n >= cap) {
        log_print(0, LL_WARN, "received text of %zu bytes cut to %zu\n", n, cap - 1);
        n = cap - 1;
    }
    std::memcpy(out, src, n);
    out[n] = '\0';
    return n;
}

// cJSON strings already end in NUL, so their full length bounds the copy.
size_t copy_json_text(const char *src, char *out, size_t cap) {
    return copy_text(src, std::strlen(src), out, cap);
}

}  // namespace

// Returns the number of bytes copied. When cap is 0 nothing is written, and a null or empty body
// yields an empty string.
size_t duvo_read_text(const uint8_t *body, size_t len, char *out, size_t cap) {
    if (cap == 0) return 0;
    if (!body || len == 0) {
        out[0] = '\0';
        return 0;
    }
    return copy_text(reinterpret_cast<const char *>(body), len, out, cap);
}

// Only the first two bytes are read, through get_be16, and any further bytes are ignored. *out is
// left untouched on the short-body error.
int duvo_read_u16_net(const uint8_t *body, size_t len, uint16_t *out) {
    if (!body || len < 2) {
        log_print(0, LL_WARN, "received body of %zu bytes has no 16-bit value\n", len);
        return DUVO_ERR_SHORT;
    }
    *out = get_be16(body);
    return LINK_OK;
}

int duvo_read_dev_info(const uint8_t *body, size_t len, duvo_dev_info *out) {
    // Numbers start at 0, texts start empty and texts_present starts at 0, so every early return
    // leaves a defined result.
    std::memset(out, 0, sizeof *out);
    json_doc d(body, len);
    if (!d.root) {
        log_print(0, LL_WARN, "device info body is not JSON\n");
        return DUVO_ERR_NOT_JSON;
    }
    // A missing or non-number member gives 0 instead of an error.
    out->device_vid = number(d, "device_vid", 0);
    out->device_pid = number(d, "device_pid", 0);
    out->device_rev = number(d, "device_rev", 0);
    out->codec_samplerate = number(d, "codec_samplerate", 0);
    const char *sw = text(d, "sw_version"), *url = text(d, "update_url"),
               *gruu = text(d, "device_gruu"), *name = text(d, "device_name"),
               *sip = text(d, "sip_version"), *codec = text(d, "codec_name");
    // The six texts are all-or-nothing. If any one is absent or not a string, none is copied and
    // texts_present stays 0, yet the call still returns LINK_OK.
    if (sw && url && gruu && name && sip && codec) {
        copy_json_text(sw, out->sw_version, sizeof out->sw_version);
        copy_json_text(url, out->update_url, sizeof out->update_url);
        copy_json_text(gruu, out->device_gruu, sizeof out->device_gruu);
        copy_json_text(name, out->device_name, sizeof out->device_name);
        copy_json_text(sip, out->sip_version, sizeof out->sip_version);
        copy_json_text(codec, out->codec_name, sizeof out->codec_name);
        out->texts_present = 1;
    }
    return LINK_OK;
}

int duvo_read_paired_info(int ver, const uint8_t *body, size_t len, pair_conv_info *out) {
    std::memset(out, 0, sizeof *out);
    // The four-byte check runs first, in both versions and before the body pointer is looked at,
    // so such a body is answered as a conflict.
    if (len == k_le32_size) return DUVO_PAIRED_CONFLICT;
    if (!body || len == 0) return DUVO_ERR_SHORT;
    if (ver != 0) {
        json_doc d(body, len);
        const char *ip = text(d, "phone_ip"), *mac = text(d, "phone_mac"),
                   *name = text(d, "phone_name"), *conv = text(d, "pair_conv_id");
        // Any missing member fails the whole read, and the fields stay zeroed by the memset above.
        if (!(ip && mac && name && conv)) return DUVO_ERR_MISSING;
        copy_json_text(ip, out->phone_ip, sizeof out->phone_ip);
        copy_json_text(mac, out->phone_mac, sizeof out->phone_mac);
        copy_json_text(name, out->phone_name, sizeof out->phone_name);
        copy_json_text(conv, out->conv_id, sizeof out->conv_id);
        return LINK_OK;
    }
    // Old binary layout. A short body is only logged, and the loop below copies whatever part it
    // holds.
    if (len < PAIR_CONV_INFO_WIRE_SIZE)
        log_print(0, LL_WARN, "paired info body of %zu bytes is short\n", len);
    // The fixed fields in wire order; whatever the body lacks stays empty.
    const struct {
        char *dst;
        size_t size;
    } fields[] = {{out->phone_mac, PAIR_MAC_SIZE},
                  {out->phone_ip, PAIR_IP_SIZE},
                  {out->phone_name, PAIR_NAME_SIZE},
                  {out->conv_id, PAIR_CONV_SIZE}};
    size_t off = 0;
    for (const auto &f : fields) {
        // off grows by each field's full wire size even when a field was cut. For example, a body
        // covering the MAC and half of the IP fills the MAC and part of the IP, while the name and
        // conversation id stay empty.
        if (off >= len) break;
        // min keeps the copy inside the body when the last field is only partly present.
        size_t n = std::min(f.size, len - off);
        std::memcpy(f.dst, body + off, n);  // dst has size + 1 bytes, already zero
        off += f.size;
    }
    return LINK_OK;
}

int duvo_read_gruu(int ver, const uint8_t *body, size_t len, char *out, size_t cap) {
    // The old format takes the whole body as raw text and always returns LINK_OK, even when the
    // body is empty.
    if (ver == 0) {
        duvo_read_text(body, len, out, cap);
        return LINK_OK;
    }
    json_doc d(body, len);
    const char *g = text(d, "device_gruu");
    // An unparsable body also ends here, since text() on a null root yields null.
    if (!g) return DUVO_ERR_MISSING;
    copy_json_text(g, out, cap);
    return LINK_OK;
}

int duvo_read_syslog_info(const uint8_t *body, size_t len, int *operate_type) {
    *operate_type = 0;
    json_doc d(body, len);
    // The checks tell an unparsable body apart from a missing member, and operate_type stays 0 on
    // either failure.
    if (!d.root) return DUVO_ERR_NOT_JSON;
    if (!cJSON_IsNumber(item(d, "operate_type"))) return DUVO_ERR_MISSING;
    *operate_type = number(d, "operate_type", 0);
    return LINK_OK;
}

// *result keeps 1 on every error return, while a parsed object without pair_code_ver_result gives
// 0.
int duvo_read_verification_result(int ver, const uint8_t *body, size_t len, int *result) {
    *result = 1;
    if (ver == 0) {
        // The old body is four little-endian bytes read as signed, so FF FF FF FF gives -1.
        if (!body || len < k_le32_size) {
            log_print(0, LL_WARN, "verification result body of %zu bytes is short\n", len);
            return DUVO_ERR_SHORT;
        }
        *result = static_cast<int32_t>(get_le32(body));
        return LINK_OK;
    }
    json_doc d(body, len);
    if (!d.root) return DUVO_ERR_NOT_JSON;
    *result = number(d, "pair_code_ver_result", 0);
    return LINK_OK;
}

int duvo_read_pair_mode(int ver, const uint8_t *body, size_t len, int *mode) {
    // An empty body is rejected before the version branch, and *mode is untouched on every error
    // return.
    if (!body || len == 0) return DUVO_ERR_SHORT;
    if (ver == 0) {
        *mode = body[0];
        return LINK_OK;
    }
    json_doc d(body, len);
    if (!d.root) return DUVO_ERR_NOT_JSON;
    *mode = number(d, "pair_mode", 0);
    return LINK_OK;
}

int duvo_read_update_url(int ver, const uint8_t *body, size_t len, char *out, size_t cap) {
    if (ver == 0) {
        // Unlike duvo_read_gruu, the old format here rejects an empty body with DUVO_ERR_MISSING.
        if (!body || len == 0) return DUVO_ERR_MISSING;
        duvo_read_text(body, len, out, cap);
        return LINK_OK;
    }
    json_doc d(body, len);
    const char *u = text(d, "update_url");
    if (!u) return DUVO_ERR_MISSING;
    copy_json_text(u, out, cap);
    return LINK_OK;
}

int duvo_read_call_start(int ver, const uint8_t *body, size_t len, uint32_t *port,
                         char key[DUVO_KEY_SIZE]) {
    // Clearing the key first leaves it empty on every error return, while *port is only written on
    // success.
    key[0] = '\0';
    if (ver == 0) {
        if (!body || len < k_le32_size) {
            log_print(0, LL_WARN, "call start body of %zu bytes has no port\n", len);
            return DUVO_ERR_SHORT;
        }
        *port = get_be32(body);
        // The rest of the body is the key text, cut to DUVO_KEY_SIZE - 1 bytes. A body of exactly
        // four bytes yields an empty key.
        duvo_read_text(body + k_le32_size, len - k_le32_size, key, DUVO_KEY_SIZE);
        return LINK_OK;
    }
    json_doc d(body, len);
    if (!d.root) {
        log_print(0, LL_WARN, "call start body is not JSON\n");
        return DUVO_ERR_NOT_JSON;
    }
    *port = uint32_t(number(d, "rtp_port", 0));
    // The phone spells the key member this way.
    const char *k = text(d, "strp_key");
    // A missing key is not an error, and a missing rtp_port gives port 0.
    if (k) copy_json_text(k, key, DUVO_KEY_SIZE);
    return LINK_OK;
}

int duvo_read_call_end(int ver, const uint8_t *body, size_t len, int *hung_up, int *need_clean) {
    *hung_up = 0;
    *need_clean = 1;
    // The old body carries only hung_up, so need_clean keeps its default of 1. In JSON, missing
    // members also keep these defaults.
    if (ver == 0) {
        if (!body || len < k_le32_size) {
            log_print(0, LL_WARN, "call end body of %zu bytes is short\n", len);
            return DUVO_ERR_SHORT;
        }
        *hung_up = static_cast<int32_t>(get_le32(body));
        return LINK_OK;
    }
    json_doc d(body, len);
    if (!d.root) return DUVO_ERR_NOT_JSON;
    *hung_up = number(d, "hung_up", 0);
    *need_clean = number(d, "need_clean", 1);
    return LINK_OK;
}

int duvo_read_dtmf_key(int ver, const uint8_t *body, size_t len, int *key) {
    *key = 0;
    if (ver == 0) {
        if (!body || len == 0) return DUVO_ERR_SHORT;
        *key = body[0];
        return LINK_OK;
    }
    json_doc d(body, len);
    // An unparsable body fails here as DUVO_ERR_MISSING, not as DUVO_ERR_NOT_JSON.
    if (!cJSON_IsNumber(item(d, "dtmf_key"))) return DUVO_ERR_MISSING;
    *key = number(d, "dtmf_key", 0);
    return LINK_OK;
}

int duvo_read_zoom_command(const uint8_t *body, size_t len, int *command, int *value) {
    // No version check is made: the body must be JSON. Both outputs are untouched when it is not,
    // and a missing member gives 0.
    json_doc d(body, len);
    if (!d.root) return DUVO_ERR_NOT_JSON;
    *command = number(d, "command", 0);
    *value = number(d, "value", 0);
    return LINK_OK;
}
