// Bodies the PC reads from the phone: defaults, case-insensitive keys,
// unparsable bodies and texts cut to their fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/duvo_body.h"
#include "wire_fixture.h"

namespace {

bytes json(const std::string &s) {
    return text_z(s);
}

}  // namespace

// ver chooses the body form: 1 is the JSON form, and 0 is the older fixed form built here with
// le32 and B.
TEST(DuvoBodyRead, VerificationResult) {
    const struct {
        int ver;
        bytes body;
        int read, result;
    } cases[] = {
        {1, json("{\"pair_code_ver_result\": 0}"), LINK_OK, 0},
        {1, json("{\"PAIR_CODE_VER_RESULT\": 3}"), LINK_OK, 3},  // keys ignore case
        {1, json("{\"other\": 5}"), LINK_OK, 0},                 // missing key: success
        {1, json("not json"), DUVO_ERR_NOT_JSON, 1},             // unparsable: failure
        {1, bytes{}, DUVO_ERR_NOT_JSON, 1},
        {0, le32(0), LINK_OK, 0},
        {0, le32(2), LINK_OK, 2},
        {0, B({0, 0}), DUVO_ERR_SHORT, 1},  // short old body is no success
    };
    for (const auto &c : cases) {
        // result starts at -9, so every case proves the reader wrote it, failures included. A
        // missing key reads as 0, while an unparsable, empty or short body sets 1, so a failed
        // read is never taken as success.
        int result = -9;
        EXPECT_EQ(duvo_read_verification_result(c.ver, c.body.data(), c.body.size(), &result),
                  c.read)
            << std::string(c.body.begin(), c.body.end());
        EXPECT_EQ(result, c.result) << std::string(c.body.begin(), c.body.end());
    }
}

// hung_up defaults to 0 and need_clean to 1 whenever the body gives no number for them. The old
// form carries only hung_up, so need_clean stays 1: le32(1) gives 1 and 1, and a one-byte body
// gives 0 and 1.
TEST(DuvoBodyRead, CallEndDefaults) {
    const struct {
        int ver;
        bytes body;
        int read, hung_up, need_clean;
    } cases[] = {
        {1, json("{\"hung_up\": 1, \"need_clean\": 0}"), LINK_OK, 1, 0},
        {1, json("{\"hung_up\": 1}"), LINK_OK, 1, 1},
        {1, json("{\"need_clean\": \"0\"}"), LINK_OK, 0, 1},  // only a number counts
        {1, json("{garbage"), DUVO_ERR_NOT_JSON, 0, 1},
        {0, le32(1), LINK_OK, 1, 1},
        {0, B({1}), DUVO_ERR_SHORT, 0, 1},
    };
    for (const auto &c : cases) {
        int h = -9, n = -9;
        EXPECT_EQ(duvo_read_call_end(c.ver, c.body.data(), c.body.size(), &h, &n), c.read);
        EXPECT_EQ(h, c.hung_up);
        EXPECT_EQ(n, c.need_clean);
    }
}

TEST(DuvoBodyRead, PairModeAndSmallReaders) {
    // mode starts at 7. A missing key rewrites it to 0, but an unparsable body leaves it
    // untouched, unlike the verification reader. The old form takes the first byte, so {1, 9}
    // gives 1.
    int mode = 7;
    bytes b = json("{\"Pair_Mode\": 1}");
    EXPECT_EQ(duvo_read_pair_mode(1, b.data(), b.size(), &mode), 0);
    EXPECT_EQ(mode, 1);
    b = json("{}");
    EXPECT_EQ(duvo_read_pair_mode(1, b.data(), b.size(), &mode), 0);
    EXPECT_EQ(mode, 0);
    mode = 7;
    b = json("[");
    EXPECT_EQ(duvo_read_pair_mode(1, b.data(), b.size(), &mode), DUVO_ERR_NOT_JSON);
    EXPECT_EQ(mode, 7);
    b = B({1, 9});
    EXPECT_EQ(duvo_read_pair_mode(0, b.data(), b.size(), &mode), 0);
    EXPECT_EQ(mode, 1);

    // The bytes 0x12, 0x34 read as 0x1234, first byte high; a length of 1 is too short.
    uint16_t v = 0;
    b = B({0x12, 0x34});
    EXPECT_EQ(duvo_read_u16_net(b.data(), b.size(), &v), 0);
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(duvo_read_u16_net(b.data(), 1, &v), DUVO_ERR_SHORT);

    // The zoom reader has no version argument and accepts only JSON; value may be negative.
    b = json("{\"command\": 1, \"value\": -3}");
    int cmd = 9, val = 9;
    EXPECT_EQ(duvo_read_zoom_command(b.data(), b.size(), &cmd, &val), 0);
    EXPECT_EQ(cmd, 1);
    EXPECT_EQ(val, -3);
    b = B({'x'});
    EXPECT_EQ(duvo_read_zoom_command(b.data(), b.size(), &cmd, &val), DUVO_ERR_NOT_JSON);

    // A missing dtmf_key gives DUVO_ERR_MISSING and sets key to 0. In the old form the body is the
    // key's character, so '#' reads as its byte value.
    int key = -9;
    b = json("{\"dtmf_key\": 5, \"dtmf_type\": \"x\"}");
    EXPECT_EQ(duvo_read_dtmf_key(1, b.data(), b.size(), &key), LINK_OK);
    EXPECT_EQ(key, 5);
    b = json("{\"dtmf_type\": \"x\"}");
    EXPECT_EQ(duvo_read_dtmf_key(1, b.data(), b.size(), &key), DUVO_ERR_MISSING);
    EXPECT_EQ(key, 0);
    b = B({'#'});
    EXPECT_EQ(duvo_read_dtmf_key(0, b.data(), b.size(), &key), LINK_OK);
    EXPECT_EQ(key, '#');
    int operate = -9;
    b = json("{\"operate_type\": 2}");
    EXPECT_EQ(duvo_read_syslog_info(b.data(), b.size(), &operate), LINK_OK);
    EXPECT_EQ(operate, 2);
    // Cut to 3 bytes the body is unparsable, and operate is reset to 0 on that failure.
    EXPECT_EQ(duvo_read_syslog_info(b.data(), 3, &operate), DUVO_ERR_NOT_JSON);
    EXPECT_EQ(operate, 0);
}

TEST(DuvoBodyRead, CallStart) {
    uint32_t port = 0;
    char key[DUVO_KEY_SIZE];
    // Old form: the port in 4 bytes, first byte high, so 0x13 * 256 + 0x8C = 4864 + 140 = 5004,
    // followed by the key text.
    bytes b = cat(B({0, 0, 0x13, 0x8C}), text_z("inline:abc"));
    EXPECT_EQ(duvo_read_call_start(0, b.data(), b.size(), &port, key), 0);
    EXPECT_EQ(port, 5004u);
    EXPECT_STREQ(key, "inline:abc");

    // A 300-character key is cut to DUVO_KEY_SIZE - 1 characters, so the buffer stays NUL-ended.
    b = json("{\"rtp_port\": 6000, \"strp_key\": \"" + std::string(300, 'k') + "\"}");
    EXPECT_EQ(duvo_read_call_start(1, b.data(), b.size(), &port, key), 0);
    EXPECT_EQ(port, 6000u);
    EXPECT_EQ(std::strlen(key), DUVO_KEY_SIZE - 1);

    // Three bytes cannot hold the 4-byte port.
    EXPECT_EQ(duvo_read_call_start(0, b.data(), 3, &port, key), DUVO_ERR_SHORT);
}

TEST(DuvoBodyRead, PairedInfo) {
    pair_conv_info info;
    bytes b = le32(0);
    // A 4-byte zero body reads as DUVO_PAIRED_CONFLICT in both forms.
    EXPECT_EQ(duvo_read_paired_info(1, b.data(), b.size(), &info), DUVO_PAIRED_CONFLICT);
    EXPECT_EQ(duvo_read_paired_info(0, b.data(), b.size(), &info), DUVO_PAIRED_CONFLICT);

    b = json(
        "{\"phone_ip\": \"10.0.0.2\", \"phone_mac\": \"aa:bb\", \"phone_name\": \"desk\", "
        "\"pair_conv_id\": \"c-1\"}");
    EXPECT_EQ(duvo_read_paired_info(1, b.data(), b.size(), &info), 0);
    EXPECT_STREQ(info.phone_ip, "10.0.0.2");
    EXPECT_STREQ(info.phone_mac, "aa:bb");
    EXPECT_STREQ(info.phone_name, "desk");
    EXPECT_STREQ(info.conv_id, "c-1");

    // One key missing: nothing is taken.
    b = json("{\"phone_ip\": \"10.0.0.2\", \"phone_mac\": \"aa:bb\", \"phone_name\": \"desk\"}");
    EXPECT_EQ(duvo_read_paired_info(1, b.data(), b.size(), &info), DUVO_ERR_MISSING);
    // info was filled by the previous call. The empty phone_ip shows that a failed read clears the
    // fields instead of keeping the old values.
    EXPECT_STREQ(info.phone_ip, "");

    // Old format: four fixed fields; full-width texts stay NUL-ended.
    bytes wire(PAIR_CONV_INFO_WIRE_SIZE, 0);
    // Layout used here: mac in bytes 0-31, ip from 32, name from 64, and conv_id from 96 for 48
    // bytes. mac and conv_id fill their whole widths with no NUL in the body.
    std::memset(wire.data(), 'm', 32);
    std::memcpy(wire.data() + 32, "10.0.0.3", 8);
    std::memcpy(wire.data() + 64, "conf", 4);
    std::memset(wire.data() + 96, 'c', 48);
    EXPECT_EQ(duvo_read_paired_info(0, wire.data(), wire.size(), &info), 0);
    // Full-width fields come back complete and NUL-ended, so each struct field is at least one
    // byte longer than its wire width.
    EXPECT_EQ(std::string(info.phone_mac), std::string(32, 'm'));
    EXPECT_STREQ(info.phone_ip, "10.0.0.3");
    EXPECT_STREQ(info.phone_name, "conf");
    EXPECT_EQ(std::string(info.conv_id), std::string(48, 'c'));
    // A short body fills what it has.
    EXPECT_EQ(duvo_read_paired_info(0, wire.data(), 39, &info), 0);
    // 39 bytes stop 7 bytes into the ip field (39 - 32), giving "10.0.0."; fields past the cut,
    // such as conv_id, come back empty.
    EXPECT_STREQ(info.phone_ip, "10.0.0.");
    EXPECT_STREQ(info.conv_id, "");
}

TEST(DuvoBodyRead, DeviceInfoAndFieldCuts) {
    LogCapture logs;
    std::string long_name(200, 'N'), long_sip(50, 'S');
    // SW_VERSION in capitals shows that keys ignore case here too. The 200-character name and the
    // 50-character sip_version overflow their fields.
    bytes b = json(
        "{\"SW_VERSION\": \"2.1\", \"update_url\": \"https://u\", \"device_gruu\": \"g\", "
        "\"device_name\": \"" +
        long_name + "\", \"sip_version\": \"" + long_sip +
        "\", \"codec_name\": \"L16PCM\", \"device_vid\": 4660, \"device_pid\": 22136, "
        "\"device_rev\": 256}");
    duvo_dev_info info;
    EXPECT_EQ(duvo_read_dev_info(b.data(), b.size(), &info), 0);
    EXPECT_EQ(info.texts_present, 1);
    EXPECT_STREQ(info.sw_version, "2.1");
    EXPECT_EQ(std::string(info.device_name), std::string(127, 'N'));  // 128-byte field
    EXPECT_EQ(std::string(info.sip_version), std::string(31, 'S'));   // 32-byte field
    EXPECT_EQ(info.device_vid, 4660);
    EXPECT_EQ(info.device_pid, 22136);
    EXPECT_EQ(info.device_rev, 256);
    EXPECT_EQ(info.codec_samplerate, 0);  // missing number reads 0
    // Cutting a text logs a message containing "cut".
    EXPECT_TRUE(logs.has("cut"));

    // Five texts only: numbers taken, texts not.
    b = json(
        "{\"sw_version\": \"2.1\", \"update_url\": \"u\", \"device_gruu\": \"g\", "
        "\"device_name\": \"n\", \"sip_version\": \"s\", \"codec_samplerate\": 48000}");
    EXPECT_EQ(duvo_read_dev_info(b.data(), b.size(), &info), 0);
    // device_name reads empty although the body gives "n": with texts_present 0, every text is
    // left cleared, while codec_samplerate is still read.
    EXPECT_EQ(info.texts_present, 0);
    EXPECT_STREQ(info.device_name, "");
    EXPECT_EQ(info.codec_samplerate, 48000);

    // Old-format texts: the whole body, up to a NUL, cut to the field.
    char name[DUVO_DEVICE_NAME_SIZE];
    bytes raw(300, 'R');
    // 300 bytes with no NUL are cut to the field's 127 characters, and the return value is the
    // copied length.
    EXPECT_EQ(duvo_read_text(raw.data(), raw.size(), name, sizeof name), 127u);
    bytes with_nul = cat(text_z("desk"), B({'x', 'y'}));
    // The copy stops at the first NUL, so "xy" after it is ignored and 4 is returned.
    EXPECT_EQ(duvo_read_text(with_nul.data(), with_nul.size(), name, sizeof name), 4u);
    EXPECT_STREQ(name, "desk");

    char url[DUVO_URL_SIZE];
    b = json("{\"update_url\": \"https://x\"}");
    EXPECT_EQ(duvo_read_update_url(1, b.data(), b.size(), url, sizeof url), LINK_OK);
    EXPECT_STREQ(url, "https://x");
    b = json("{}");
    // An empty object gives DUVO_ERR_MISSING for the url.
    EXPECT_EQ(duvo_read_update_url(1, b.data(), b.size(), url, sizeof url), DUVO_ERR_MISSING);
    char gruu[DUVO_GRUU_SIZE];
    // The mixed-case key Device_Gruu still matches.
    b = json("{\"Device_Gruu\": \"sip:g\"}");
    EXPECT_EQ(duvo_read_gruu(1, b.data(), b.size(), gruu, sizeof gruu), LINK_OK);
    EXPECT_STREQ(gruu, "sip:g");
}
