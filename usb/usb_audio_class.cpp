// Requests to the audio function's interfaces: the feature unit controls
// (mute, volume) of the audio control interface and the alternate settings
// of the two streaming interfaces.
#include "bus/duvo_cmd.h"
#include "bus/event_bus.h"
#include "platform/log.h"
#include "usb/usb_device.h"
#include "usb/usb_pdu.h"
#include "usb/usb_requests.h"
#include "usb/usb_volume.h"

namespace {
constexpr uint8_t kIfaceControl = 0;
constexpr uint8_t kIfacePlayback = 1;
constexpr uint8_t kIfaceCapture = 2;
// Feature units of the audio function: 2 on the speaker path (mute and
// volume), 5 on the microphone path (mute). The high byte of wIndex names
// the unit.
constexpr uint8_t kUnitMicrophone = 5;
constexpr uint8_t kSelectorMute = 1;
constexpr uint8_t kSelectorVolume = 2;
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kGetMin = 0x82;
constexpr uint8_t kGetMax = 0x83;
constexpr uint8_t kGetRes = 0x84;

void post(vusb_handle *h, uint32_t code, int32_t value) {
    duvo_event_post(nullptr, 0, h->event_socket, EVT_SEND_CMD, code, value);
}

void reply_word(vusb_handle *h, const vbus_pdu *pdu, int16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)};
    usb_setup s = usb_setup_decode(pdu->hdr);
    vusb_reply(pdu, h, b, s.wLength < sizeof b ? s.wLength : sizeof b);
}

// Both mutes: a GET answers the stored state and tells the phone nothing; a
// SET reaches the phone only when it changes the state. The speaker's mute
// goes to the phone's speaker, the microphone's to the call's mute.
void mute_control(vusb_handle *h, const vbus_pdu *pdu, const usb_setup &s, int is_mic) {
    uint8_t *state = is_mic ? &h->mic_mute : &h->mute;
    if (s.bRequest == kSetCur) {
        uint8_t d0 = usb_pdu_data_byte(pdu, 0);
        log_print(0, LL_INFO, "mute_enable=%d, wLength=%d\n", d0, s.wLength);
        uint8_t want = d0 ? 1 : 0;
        vusb_reply(pdu, h, nullptr, 0);
        if (want == *state) return;
        *state = want;
        if (is_mic)
            duvo_event_post(&want, 1, h->event_socket, EVT_SEND_CMD, DUVO_CMD_C2P_CALL_MUTE_USER,
                            want);
        else
            post(h, DUVO_CMD_C2P_SPEAKER_MUTE, want);
    } else if (s.bRequest == kGetCur) {
        vusb_reply(pdu, h, state, s.wLength ? 1 : 0);
    } else {
        log_print(0, LL_INFO, "USB_INTERFACE_ID_MIC ret submit setup bRequest %d\n", s.bRequest);
        vusb_reply(pdu, h, nullptr, 0);
    }
}

void volume_control(vusb_handle *h, const vbus_pdu *pdu, const usb_setup &s) {
    switch (s.bRequest) {
        case kSetCur: {
            uint8_t d0 = usb_pdu_data_byte(pdu, 0), d1 = usb_pdu_data_byte(pdu, 1);
            int16_t raw = usb_volume_clamp(static_cast<int16_t>(d0 | d1 << 8));
            int before = usb_volume_to_phone(h->cur_volume);
            h->cur_volume = raw;
            vusb_reply(pdu, h, nullptr, 0);
            int vol = usb_volume_to_phone(raw);
            log_print(
                0, LL_INFO,
                "cur volume: %02x %02x, vol=%d, len=%d, index=%d, cur_vol=%d, zoom_vol_end=%d\n",
                d1, d0, vol + 1, s.wLength, s.wIndex, vol, h->zoom_vol_end.load());
            // The pacing side holds a burst back until the host is quiet and
            // posts only a change; without it, only a change is posted here.
            if (h->hooks.volume_set)
                h->hooks.volume_set(h, vol);
            else if (vol != before)
                post(h, DUVO_CMD_C2P_CURRENT_VOLUME, vol);
            break;
        }
        case kGetCur:
            reply_word(h, pdu, h->cur_volume);
            break;
        case kGetMin:
            reply_word(h, pdu, VUSB_VOLUME_MIN_RAW);
            break;
        case kGetMax:
            reply_word(h, pdu, VUSB_VOLUME_MAX_RAW);
            break;
        case kGetRes:
            reply_word(h, pdu, VUSB_VOLUME_RES_RAW);
            break;
        default:
            usb_refusal_log(h, VUSB_REFUSE_AUDIO_REQUEST, LL_ERR, "AUDIODEV: setup->bRequest %x!\n",
                            s.bRequest);
            vusb_reply(pdu, h, nullptr, 0);
            break;
    }
}

void streaming_interface(vusb_handle *h, const vbus_pdu *pdu, const usb_setup &s, int is_capture) {
    if (s.bRequest != USB_REQ_SET_INTERFACE) {
        if (is_capture)
            usb_refusal_log(h, VUSB_REFUSE_AUDIO_REQUEST, LL_ERR,
                            "USB_INTERFACE_ID_SPEAKER ret submit bRequest %d\n", s.bRequest);
        else
            usb_refusal_log(h, VUSB_REFUSE_AUDIO_REQUEST, LL_INFO,
                            "USB_INTERFACE_ID_MIC ret submit bRequest %d\n", s.bRequest);
        vusb_reply(pdu, h, nullptr, 0);
        return;
    }
    int alt = s.wValue;
    if (alt == 1) {
        log_print(0, LL_INFO, is_capture ? "Audio: Mic Active\n" : "Audio: Speaker Active\n");
        if (is_capture)
            h->cp_cache_list.restart(&h->cp_ticking);
        else
            h->pb_cache_list.restart(&h->pb_ticking);
    } else if (alt == 0) {
        log_print(0, LL_INFO, is_capture ? "Audio: Mic Idle\n" : "Audio: Speaker Idle\n");
    } else if (is_capture) {
        usb_refusal_log(h, VUSB_REFUSE_AUDIO_REQUEST, LL_ERR,
                        "|process_audio_class_specific_requests| goto myend\n");
    }
    if (h->hooks.set_interface) h->hooks.set_interface(h, alt, is_capture);
    vusb_reply(pdu, h, nullptr, 0);
}
}  // namespace

void process_audio_class_specific_requests(vusb_handle *h, const vbus_pdu *pdu) {
    usb_setup s = usb_setup_decode(pdu->hdr);
    int selector = s.wValue >> 8, channel = s.wValue & 0xFF, iface = s.wIndex & 0xFF;
    log_print(0, LL_ANY, "Get Class Specific Request 0x%02x!\n", s.bmRequestType);
    log_print(0, LL_INFO, "control_selector=%d, channel_number=%d, interface=%d, wLength=%d\n",
              selector, channel, iface, s.wLength);
    switch (iface) {
        case kIfaceControl:
            if (selector == kSelectorMute && channel == 0)
                mute_control(h, pdu, s, (s.wIndex >> 8) == kUnitMicrophone);
            else if (selector == kSelectorVolume && (s.wIndex >> 8) != kUnitMicrophone)
                volume_control(h, pdu, s);
            else
                vusb_reply(pdu, h, nullptr, 0);
            break;
        case kIfacePlayback:
            streaming_interface(h, pdu, s, 0);
            break;
        case kIfaceCapture:
            streaming_interface(h, pdu, s, 1);
            break;
        default:
            usb_refusal_log(h, VUSB_REFUSE_AUDIO_INTERFACE, LL_ERR,
                            "AUDIODEV: setup->bRequest %x!\n", s.bRequest);
            vusb_reply(pdu, h, nullptr, 0);
            break;
    }
}
