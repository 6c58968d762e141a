#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target: real messages in the layout the
target reads (see the comment at the top of each target). Run from anywhere;
the files land in fuzz/corpus/<target>/."""
import base64
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- phone link ----------------------------------------------------------
PAIRED_INFO = b'{"phone_ip":"192.168.1.20","phone_mac":"02:00:5E:AA:BB:CC","phone_name":"Desk","pair_conv_id":"phone-conv"}\0'
DEV_INFO = (b'{"sw_version":"1.2.3","update_url":"http://u/(9.9.9.9)","device_gruu":"sip:x",'
            b'"device_name":"Desk Phone","sip_version":"2.0","codec_name":"L16PCM","device_vid":4660,'
            b'"device_pid":22136,"device_rev":256,"codec_samplerate":16000}\0')
CALL_START = b'{"rtp_port":41000,"strp_key":"1 AES_CM_128_HMAC_SHA1_80 inline:' + \
    base64.b64encode(bytes(range(30))) + b'"}\0'
CALL_END = b'{"hung_up":1,"need_clean":1}\0'
ZOOM = b'{"command":0,"value":7}\0'
PAIR_MODE = b'{"pair_mode":1}\0'


def old_msg(cmd, body=b""):
    return bytes([cmd, len(body)]) + body


def new_msg(cmd, seq, body=b"", kind=0, ver=2):
    return bytes([cmd, kind, 0, ver]) + struct.pack("<II", seq, len(body)) + body


def reads(stream, sizes):
    """The parser target's layout: framing byte, then [size][bytes] reads."""
    out, at = bytearray(), 0
    for n in sizes:
        chunk = stream[at:at + n]
        if not chunk:
            break
        out += bytes([len(chunk)]) + chunk
        at += len(chunk)
    while at < len(stream):
        chunk = stream[at:at + 255]
        out += bytes([len(chunk)]) + chunk
        at += len(chunk)
    return bytes(out)


old_stream = old_msg(0x39) + old_msg(0x27, b"\x12\x34") + old_msg(0x21, b"sip:desk@example.org\0")
put("fuzz_phone_parser", "old_framing", b"\0" + reads(old_stream, [2, 1, 40]))
new_stream = (new_msg(0x2C, 1, PAIRED_INFO) + new_msg(0x3C, 2, DEV_INFO) +
              new_msg(0x61, 3) + new_msg(0x50, 4, CALL_START) + new_msg(0x51, 5, CALL_END))
put("fuzz_phone_parser", "new_framing_split", b"\1" + reads(new_stream, [5, 7, 100, 3]))
put("fuzz_phone_parser", "switch_to_new", b"\0" + reads(old_msg(0x39) + new_msg(0x34, 1, PAIR_MODE), [2, 12]))
put("fuzz_phone_parser", "ack_and_repeat",
    b"\1" + reads(new_msg(0x66, 7, kind=1) + new_msg(0x58, 9, ZOOM) + new_msg(0x58, 9, ZOOM), [12]))

BODIES = [
    (0, 0, b"Desk Phone\0"), (1, 0, b"\x12\x34"), (2, 2, DEV_INFO), (3, 2, PAIRED_INFO),
    (3, 0, b"02:00:5E:AA:BB:CC".ljust(32, b"\0") + b"192.168.1.20".ljust(32, b"\0") +
     b"Desk".ljust(32, b"\0") + b"phone-conv".ljust(48, b"\0")),
    (4, 2, b'{"device_gruu":"sip:desk@example.org"}\0'), (4, 0, b"sip:desk@example.org\0"),
    (5, 2, b'{"operate_type":1}\0'), (6, 2, b'{"result":0}\0'), (6, 0, b"\0\0\0\0"),
    (7, 2, PAIR_MODE), (7, 0, b"\1\0\0\0"), (8, 2, b'{"update_url":"http://u/(9.9.9.9)"}\0'),
    (9, 2, CALL_START), (9, 0, struct.pack("<I", 41000) + b"1 AES_CM_128_HMAC_SHA1_80 inline:abc\0"),
    (10, 2, CALL_END), (11, 2, b'{"dtmf_key":5}\0'), (12, 2, ZOOM),
]
for i, (which, ver, body) in enumerate(BODIES):
    put("fuzz_phone_bodies", "body_%02d" % i, bytes([which, ver]) + body)

# ---- USB/IP importer -----------------------------------------------------


def submit(seq, direction, ep, length, setup=b"\0" * 8, data=b"", packets=0, iso=()):
    hdr = struct.pack(">IIIIIIIIII", 1, seq, 0x00010001, direction, ep, 0, length, 0,
                      packets if packets else 0xFFFFFFFF if ep == 0 else 0, 0) + setup
    return hdr + data + b"".join(struct.pack(">IIII", *d) for d in iso)


def unlink(seq, target):
    return struct.pack(">IIIIII", 2, seq, 0x00010001, 0, 0, target) + b"\0" * 24


def setup(rt, req, value, index, length):
    return struct.pack("<BBHHH", rt, req, value, index, length)


enum = b"".join([
    submit(1, 1, 0, 18, setup(0x80, 6, 0x0100, 0, 18)),
    submit(2, 1, 0, 9, setup(0x80, 6, 0x0200, 0, 9)),
    submit(3, 1, 0, 255, setup(0x80, 6, 0x0200, 0, 255)),
    submit(4, 1, 0, 255, setup(0x80, 6, 0x0300, 0, 255)),
    submit(5, 1, 0, 255, setup(0x80, 6, 0x0303, 0x0409, 255)),
    submit(6, 0, 0, 0, setup(0x00, 9, 1, 0, 0)),
    submit(7, 1, 0, 68, setup(0x81, 6, 0x2200, 3, 68)),
])
put("fuzz_usbip_device", "enumeration", enum)
iso10 = [(32 * k, 32, 0, 0) for k in range(10)]
stream = b"".join([
    submit(10, 0, 0, 0, setup(0x01, 11, 1, 1, 0)),
    submit(11, 0, 0, 0, setup(0x01, 11, 1, 2, 0)),
    submit(12, 0, 1, 320, data=bytes(range(256)) + bytes(64), packets=10, iso=iso10),
    submit(13, 1, 2, 320, packets=10, iso=iso10),
    submit(14, 0, 0, 2, setup(0x21, 1, 0x0200, 0x0200, 2), data=b"\x32\x00"),
    submit(15, 1, 0, 2, setup(0xA1, 0x81, 0x0200, 0x0200, 2)),
    submit(16, 0, 0, 1, setup(0x21, 1, 0x0100, 0x0000, 1), data=b"\x01"),
    unlink(17, 13),
])
put("fuzz_usbip_device", "streaming", stream)
put("fuzz_usbip_device", "hid", b"".join([
    submit(20, 0, 0, 3, setup(0x21, 9, 0x0216, 3, 3), data=b"\x16\x01\x01"),
    submit(21, 1, 0, 255, setup(0x80, 6, 0x03FF, 0, 255)),
    submit(22, 1, 3, 8),
    submit(23, 1, 0, 5, setup(0xA1, 1, 0x0111, 3, 5)),
    submit(24, 0, 0, 0, setup(0x21, 10, 0, 3, 0)),
]))

# ---- HID SET_REPORT ------------------------------------------------------


def report(rid, data, rtype=2):
    return bytes([rtype, rid, len(data)]) + data


def utf16(s):
    return s.encode("utf-16-le")


name = utf16("Alice Example")
put("fuzz_hid_set_report", "presence", report(22, b"\x16\x01\x01") + report(22, b"\x16\x05\x10") +
    report(22, b"\x16\x00\x00"))
put("fuzz_hid_set_report", "mute_led", report(3, b"\x03\x01") + report(3, b"\x03\x04") +
    report(3, b"\x03\x00") + report(19, b"\x13\x01\x02") + report(6, b"\x06\x01"))
put("fuzz_hid_set_report", "display_name", report(20, b"\x14\x06\x80") +
    report(21, b"\x15\x80" + name) + report(20, b"\x14\x0c\x80") + report(21, b"\x15\x00" + name[:20]) +
    report(21, b"\x15\x80" + name[20:]))

# ---- RTP into the receive engine -----------------------------------------


def rtp(seq, ts, payload, pt=108, marker=False):
    return struct.pack(">BBHII", 0x80, pt | (0x80 if marker else 0), seq, ts, 0x1234) + payload


def rx_item(pkt, frames=1):
    return struct.pack(">H", len(pkt)) + pkt + bytes([frames])


tone = b"".join(struct.pack(">h", int(8000 * ((i % 16) - 8) / 8)) for i in range(160))
put("fuzz_rtp_receive", "l16_16k", b"\0" + b"".join(rx_item(rtp(100 + i, 160 * i, tone)) for i in range(8)))
put("fuzz_rtp_receive", "l16_reordered_lost", b"\0" + b"".join(
    rx_item(rtp(100 + i, 160 * i, tone), 1 if i % 3 else 2) for i in (0, 2, 1, 5, 4, 9)))
put("fuzz_rtp_receive", "l16_32k", b"\1" + b"".join(rx_item(rtp(7 + i, 320 * i, tone + tone)) for i in range(4)))
sr = struct.pack(">BBHIIIIII", 0x80, 200, 6, 0x1234, 0xE0000000, 0, 1600, 10, 3200)
put("fuzz_rtp_receive", "rtcp_sr", b"\0" + rx_item(sr) + rx_item(rtp(1, 0, tone)))

# ---- SRTP key lines ------------------------------------------------------
key = base64.b64encode(bytes(range(1, 31))).decode()
for i, line in enumerate([
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + key,
        "1 AES_CM_128_HMAC_SHA1_32 inline:" + key,
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^20|1:4",
        "2 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^31",
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + key[:20]]):
    put("fuzz_srtp_key_line", "line_%d" % i, line.encode())

# ---- configuration file --------------------------------------------------
put("fuzz_ini_reader", "quellin", b"""[common]
PhoneIP=192.168.1.20
Lang=0
SignalPort=10026
MediaPort=10028
AutoIP=0
AutoRun=1
LogLevel=6
TransType=1
MultiSession=0
UpdateURL=
ConvId=1c1d6c55-0c0d-5a8e-9c35-8b1a0e7a4f21
PhonePort=7063
SyslogPort=514
VbusBackend=usbip
UsbipPort=3240
UsbipBind=127.0.0.1
RequireTls=0
""")
put("fuzz_ini_reader", "odd", b"; comment\r\n[Other]\r\nkey = value with spaces \r\n[COMMON]\r\n"
    b"phoneip=10.0.0.1\r\nLogLevel=-7x\r\nbroken line\r\n[common\r\nMediaPort=99999\r\n")

# ---- phone syslog --------------------------------------------------------
put("fuzz_syslog_datagram", "phone", b"\1<134>Dec 13 03:00:00 desk-phone sipd[212]: registered")
put("fuzz_syslog_datagram", "phone_crlf", b"\1<11>Dec 13 03:00:01 desk-phone kernel: oops\r\n")
put("fuzz_syslog_datagram", "stranger", b"\0<134>Dec 13 03:00:02 someone-else app: hello\n")
