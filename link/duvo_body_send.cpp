/*
 * Builds command bodies for the phone and hands them to duvo_send_cmd. Most senders choose the
 * framing from link->msg_version. Version 0 means fixed binary bodies or NUL-ended text bounded by
 * DUVO_OLD_BODY_MAX. Any other version means a formatted JSON object that send_json builds from a
 * list of num/txt members. Some commands have only one form and send it whatever the version.
 * duvo_report_pc_state reads the link's status, pc_status and msg_version to choose between a
 * pc-status message and a phone-lock message.
 */
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "bus/duvo_cmd.h"
#include "link/duvo_body.h"
#include "link/duvo_wire.h"
#include "platform/byte_order.h"
#include "platform/log.h"

namespace {

constexpr uint8_t k_syslog_deadline = 1;
constexpr uint8_t k_syslog_level = 6;
constexpr size_t k_syslog_body_size = 8;
// The old device-active body is a four-byte port followed by a key field of DUVO_KEY_SIZE bytes,
// padded with zeros.
constexpr size_t k_device_active_body_size = 4 + DUVO_KEY_SIZE;  // port + key field
// Fixed width of the conversation-id field. Longer ids are cut and shorter ones are padded with
// zeros.
constexpr size_t k_conv_id_size = 48;
constexpr int k_media_ctl = 1;
constexpr const char *k_duvo_oem = "zoom";

// One JSON object member: a number or a text.
struct member {
    const char *key;
    // number is read only when text is null.
    const char *text;  // null: a number
    double number;
};

member num(const char *key, double v) {
    return {key, nullptr, v};
}
member txt(const char *key, const char *v) {
    // A null value becomes an empty string, so the key is still emitted and the member is not
    // mistaken for a number.
    return {key, v ? v : "", 0};
}

// Builds the object in member order, prints it formatted and sends it with
// its NUL. fail_text is logged when any step of building fails.
int send_json(duvo_link *link, uint8_t id, std::initializer_list<member> members,
              const char *fail_text) {
    cJSON *root = cJSON_CreateObject();
    // After the first failed add, the remaining members are skipped and the whole send fails with
    // -1.
    bool ok = root != nullptr;
    for (const member &m : members) {
        if (!ok) break;
        cJSON *item = m.text ? cJSON_AddStringToObject(root, m.key, m.text)
                             : cJSON_AddNumberToObject(root, m.key, m.number);
        ok = item != nullptr;
    }
    // cJSON_Print returns a separate allocated string, so root can be freed before sending.
    char *text = ok ? cJSON_Print(root) : nullptr;
    cJSON_Delete(root);
    if (!text) {
        log_print(0, LL_ERR, "%s", fail_text);
        return -1;
    }
    // The length counts the NUL, so a printed text of 30 characters sends 31 bytes.
    int ret = duvo_send_cmd(link, std::strlen(text) + 1, text, id);
    // The printed text came from cJSON's allocator, so cJSON_free releases it.
    cJSON_free(text);
    return ret;
}

// Old-format text with its NUL, cut so that text and NUL fit the length byte.
int send_text_old(duvo_link *link, uint8_t id, const char *text) {
    if (!text) text = "";
    size_t n = std::strlen(text);
    // Example: a text of DUVO_OLD_BODY_MAX bytes is cut to DUVO_OLD_BODY_MAX - 1 bytes, so with
    // its NUL it sends exactly DUVO_OLD_BODY_MAX bytes.
    if (n + 1 > DUVO_OLD_BODY_MAX) {
        log_print(0, LL_WARN, "cmd 0x%x text cut from %zu to %zu bytes\n", id, n,
                  DUVO_OLD_BODY_MAX - 1);
        n = DUVO_OLD_BODY_MAX - 1;
    }
    char body[DUVO_OLD_BODY_MAX];
    std::memcpy(body, text, n);
    body[n] = '\0';
    return duvo_send_cmd(link, n + 1, body, id);
}

int send_le32(duvo_link *link, uint8_t id, uint32_t v) {
    uint8_t body[4];
    // put_le32 writes the low byte first, so 1 becomes 01 00 00 00.
    put_le32(body, v);
    return duvo_send_cmd(link, sizeof body, body, id);
}

bool old_format(const duvo_link *link) {
    // Version 0 means the old framing, and any other version sends JSON.
    return link->msg_version == 0;
}

}  // namespace

int duvo_send_user_info(duvo_link *link, const char *sip_uri, const char *auth_uri,
                        const char *password) {
    if (!old_format(link))
        return send_json(
            link, DUVO_CMD_C2P_CFG_USER_INFO,
            {txt("sip_uri", sip_uri), txt("auth_uri", auth_uri), txt("password", password)},
            "create user info root node fail\n");
    // The old format spreads the three texts over three commands, and every send runs whatever the
    // earlier ones returned.
    int ret = send_text_old(link, DUVO_CMD_C2P_CFG_SIP_URI, sip_uri);
    int r2 = send_text_old(link, DUVO_CMD_C2P_CFG_AUTH_URI, auth_uri);
    int r3 = send_text_old(link, DUVO_CMD_C2P_CFG_PASSWORD, password);
    // The first failure is what the caller needs to see.
    if (ret > 0) ret = r2;
    if (ret > 0) ret = r3;
    return ret;
}

int duvo_send_sign_in(duvo_link *link, uint16_t present_status) {
    if (!old_format(link))
        return send_json(link, DUVO_CMD_C2P_CLT_SING_IN, {num("present_status", present_status)},
                         "create client sign in root node fail\n");
    // The two bytes go low byte first, so 0x0102 is sent as 02 01.
    uint8_t body[2] = {uint8_t(present_status), uint8_t(present_status >> 8)};
    return duvo_send_cmd(link, sizeof body, body, DUVO_CMD_C2P_CLT_SING_IN);
}

int duvo_send_syslog_update(duvo_link *link, int on, uint32_t server_ip) {
    // Any nonzero on becomes method 1.
    uint8_t method = on ? 1 : 0;
    // The address bytes in network order.
    uint8_t addr[4] = {uint8_t(server_ip >> 24), uint8_t(server_ip >> 16), uint8_t(server_ip >> 8),
                       uint8_t(server_ip)};
    // Example: server_ip 0x0A000001 gives addr 0A 00 00 01, and as_le becomes 0x0100000A.
    if (!old_format(link)) {
        // The phone reads the network-order bytes as a little-endian int32.
        int32_t as_le = int32_t(uint32_t(addr[0]) | uint32_t(addr[1]) << 8 |
                                uint32_t(addr[2]) << 16 | uint32_t(addr[3]) << 24);
        return send_json(link, DUVO_CMD_C2P_SYSLOG_UPDATE,
                         {num("deadline", k_syslog_deadline), num("log_method", method),
                          num("log_level", k_syslog_level), num("server_ip", as_le)},
                         "create syslog update root node fail\n");
    }
    // The old body holds deadline, method, level, a zero byte, and then the four address bytes in
    // network order.
    uint8_t body[k_syslog_body_size] = {k_syslog_deadline, method,  k_syslog_level, 0,
                                        addr[0],           addr[1], addr[2],        addr[3]};
    return duvo_send_cmd(link, sizeof body, body, DUVO_CMD_C2P_SYSLOG_UPDATE);
}

int duvo_send_pin_verification(duvo_link *link, const char *code, size_t len) {
    if (!code) len = 0;
    // len only bounds the scan for a NUL. For example, "1234\0" with len 8 gives n 4, and a null
    // code gives n 0.
    size_t n = len ? strnlen(code, len) : 0;
    if (!old_format(link)) {
        std::string text(code ? code : "", n);
        return send_json(link, DUVO_CMD_C2P_PIN_VERIFICATION, {txt("pair_code", text.c_str())},
                         "create pin verification root node fail\n");
    }
    // Unlike send_text_old, the old form sends exactly n bytes with no NUL.
    return duvo_send_cmd(link, n, code, DUVO_CMD_C2P_PIN_VERIFICATION);
}

int duvo_send_phone_lock(duvo_link *link, int value) {
    if (!old_format(link))
        return send_json(link, DUVO_CMD_C2P_LOCK_PHONE, {num("phone_lock", value)},
                         "create phone lock root node fail\n");
    // The old form sends value as four little-endian bytes.
    return send_le32(link, DUVO_CMD_C2P_LOCK_PHONE, uint32_t(value));
}

// This sender has no JSON form, so it sends four little-endian bytes whatever the version.
int duvo_send_connect_type(duvo_link *link, int connect_type) {
    return send_le32(link, DUVO_CMD_C2P_PHONE_CONNECT_TYPE, uint32_t(connect_type));
}

// This sender always uses the old text form, even on a JSON link.
int duvo_send_sw_version(duvo_link *link, const char *version) {
    return send_text_old(link, DUVO_CMD_COM_SW_VERSION, version);
}

int duvo_send_pair_conv_id(duvo_link *link, const char conv_id[48]) {
    uint8_t body[k_conv_id_size] = {};
    // A conv_id of 48 or more bytes fills the whole field with no NUL, and null sends 48 zero
    // bytes.
    if (conv_id) std::memcpy(body, conv_id, strnlen(conv_id, k_conv_id_size));
    return duvo_send_cmd(link, sizeof body, body, DUVO_CMD_C2P_PAIR_CONV_ID);
}

int duvo_send_duvo_cfg(duvo_link *link, const char *duvo_version, int connect_type,
                       const char *conv_id) {
    // The id is cut to 48 bytes, the same as in the binary field.
    std::string conv(conv_id ? conv_id : "", conv_id ? strnlen(conv_id, k_conv_id_size) : 0);
    return send_json(link, DUVO_CMD_C2P_DUVO_CFG,
                     {txt("duvo_version", duvo_version), num("connect_type", connect_type),
                      txt("pair_conv_id", conv.c_str()), num("media_ctl", k_media_ctl),
                      txt("duvo_oem", k_duvo_oem)},
                     "create duvo cfg root node fail\n");
}

int duvo_send_pc_status(duvo_link *link, int pc_status) {
    return send_json(link, DUVO_CMD_C2P_UPDATE_PC_STATUS, {num("pc_status", pc_status)},
                     "create pc status root node fail\n");
}

int duvo_send_device_active(duvo_link *link, uint32_t port, const char *key) {
    // The key is bounded to DUVO_KEY_SIZE bytes for both forms.
    size_t key_len = key ? strnlen(key, DUVO_KEY_SIZE) : 0;
    if (!old_format(link)) {
        std::string k(key ? key : "", key_len);
        return send_json(
            link, DUVO_CMD_C2P_DEVICE_ACTIVE,
            {num("rtp_port", port), txt("srtp_key", k.c_str()), txt("codec_name", link->codec_name),
             num("codec_samplerate", link->codec_samplerate)},
            "create call start info root node fail\n");
    }
    uint8_t body[k_device_active_body_size] = {};
    // The port goes big-endian into bytes 0 to 3, and the key follows at offset 4.
    body[0] = uint8_t(port >> 24);
    body[1] = uint8_t(port >> 16);
    body[2] = uint8_t(port >> 8);
    body[3] = uint8_t(port);
    if (key_len) std::memcpy(body + 4, key, key_len);
    return duvo_send_cmd(link, sizeof body, body, DUVO_CMD_C2P_DEVICE_ACTIVE);
}

int duvo_send_device_update(duvo_link *link, const char *display_name, const char *conversation_id,
                            int inc_call_type) {
    if (!old_format(link))
        return send_json(
            link, DUVO_CMD_C2P_DEVICE_UPDATE,
            {txt("display_name", display_name), txt("conversation_id", conversation_id),
             num("inc_call_type", inc_call_type)},
            "create device update root node fail\n");
    // The old form carries only display_name, so the conversation id and call type are not sent.
    return send_text_old(link, DUVO_CMD_C2P_DEVICE_UPDATE, display_name);
}

int duvo_send_call_mute_user(duvo_link *link, uint8_t mute_status) {
    if (!old_format(link))
        return send_json(link, DUVO_CMD_C2P_CALL_MUTE_USER, {num("mute_status", mute_status)},
                         "create call mute user root node fail\n");
    // The old form sends the status as a single byte.
    return duvo_send_cmd(link, 1, &mute_status, DUVO_CMD_C2P_CALL_MUTE_USER);
}

// This sender and the next three have no binary form and send JSON even when msg_version is 0.
int duvo_send_set_as_mic(duvo_link *link, int active) {
    return send_json(link, DUVO_CMD_C2P_DEVICE_SET_AS_MIC, {num("active", active)},
                     "DUVO_CMD_C2P_DEVICE_SET_AS_MIC root node fail\n");
}

int duvo_send_current_volume(duvo_link *link, int volume) {
    return send_json(link, DUVO_CMD_C2P_CURRENT_VOLUME, {num("cur_volume", volume)},
                     "DUVO_CMD_C2P_CURRENT_VOLUME root node fail\n");
}

int duvo_send_zoom_rooms_state(duvo_link *link, int type, int state) {
    return send_json(link, DUVO_CMD_C2P_ZOOM_ROOMS_STATE, {num("type", type), num("state", state)},
                     "DUVO_CMD_C2P_ZOOM_ROOMS_STATE root node fail\n");
}

int duvo_send_speaker_mute(duvo_link *link, int mute) {
    return send_json(link, DUVO_CMD_C2P_SPEAKER_MUTE, {num("speaker_mute", mute)},
                     "DUVO_CMD_C2P_SPEAKER_MUTE root node fail\n");
}

void duvo_report_pc_state(duvo_link *link) {
    int status = link->status;
    // Nothing is reported while idle.
    if (status == STATUS_IDLE) return;
    int pc_status = link->pc_status;
    // Version 2 and above receive pc_status as a number. Any nonzero pc_status becomes lock 1 for
    // the older versions.
    if (link->msg_version >= 2) {
        duvo_send_pc_status(link, pc_status);
        return;
    }
    // Older phones only know lock or unlock, and only once signed in.
    if (status == STATUS_PAIREDSIGNIN) duvo_send_phone_lock(link, pc_status != 0 ? 1 : 0);
}
