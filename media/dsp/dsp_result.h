// Results of the media engine: 0 (or a count) for success, one of these codes
// for failure. The positive codes are numbers of the engine's interface
// (reset returns 9 or 12, the context-error event carries them, the packet
// buffer's refusals are counted by them), so they keep their values.
#pragma once

enum dsp_result : int {
    DSP_OK = 0,                     // done
    DSP_FAIL = -1,                  // refused or failed; the refusal is counted and logged
    DSP_ERR_RTP_SHORT = -2,         // fewer than 12 bytes, or CSRC/extension beyond the end
    DSP_ERR_RTP_VERSION = -3,       // RTP version field other than 2
    DSP_ERR_RTP_PADDING = -4,       // RTP padding count larger than what follows the header
    DSP_ERR_RTP_PAYLOAD_SIZE = -5,  // RTP payload empty or longer than 15999 bytes
    DSP_ERR_DESCRIPTOR = 9,         // input/output descriptor missing or mismatched
    DSP_ERR_CODEC = 12,             // codec id unknown or its rate unsupported
    DSP_ERR_NO_SLOT = 16,           // packet buffer full
    DSP_ERR_FRAME_TOO_BIG = 18,     // frame longer than a packet buffer slot's payload
    DSP_ERR_DUPLICATE = 21,         // a buffered frame has the same timestamp
};
