#!/usr/bin/env python3
"""Writes the seed corpora and fault inputs of the fuzz targets (fuzz/corpus/<name>/,
fuzz/regressions/<name>/): valid inputs of each parser, in the framing its target expects.
Run from anywhere; rewrites only the files it names."""
import json
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")


def put(kind, name, file, data):
    folder = os.path.join(HERE, kind, name)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, file), "wb") as f:
        f.write(data)


def seed(name, file, data):
    put("corpus", name, file, data)


def regression(name, file, data):
    put("regressions", name, file, data)


def asset(file):
    with open(os.path.join(DATA, file), "rb") as f:
        return f.read()


# --- local command socket: packets -------------------------------------------------------------
MAGIC, HEADER = 0x000D0B18, 24


def packet(command, request_id, body):
    if isinstance(body, str):
        body = body.encode()
    return struct.pack("<IIIIQ", MAGIC, HEADER + len(body), command, 0, request_id) + body


two = packet(1, 5, "{}") + packet(2, 6, '{"device_type":1}')
seed("packet_framing", "two_packets", b"\x00" + two)
seed("packet_framing", "cut_in_pieces", b"\x03\x04\x17\x01" + two)
seed("packet_framing", "garbage_then_packet", b"\x02\x05\x20" + b"\x18\x0b\x0d\x00\xff\xff\xff\xff" + b"xyz" * 5 + two)
seed("packet_framing", "header_only", b"\x00" + packet(9, 1, ""))

# --- service dispatcher: request number byte + JSON body ---------------------------------------
requests = {
    "sdk_version": (1, "{}"),
    "device_info": (2, '{"device_type":1}'),
    "device_info_auxiliary": (2, '{"device_type":3}'),
    "pair_start": (3, '{"command":"start"}'),
    "pair_complete": (3, '{"command":"complete"}'),
    "pair_clear": (3, '{"command":"clear"}'),
    "update_start": (4, '{"command":"start","device_type":1,"path":"/tmp/fw.bin"}'),
    "update_stop": (4, '{"command":"stop"}'),
    "pause": (5, "{}"),
    "haptic": (7, '{"device_type":1,"duration":0.1,"frequency":160,"amplitude":0.5}'),
    "query_pair_state": (10, "{}"),
    "stop_imu_lost": (15, "{}"),
    "test_stop_camera": (17, "{}"),
    "read_vdd": (20, "{}"),
    "unknown_request": (23, "{}"),
    "not_json": (2, "{device_type:"),
}
for file, (command, body) in requests.items():
    seed("service_dispatcher", file, bytes([command]) + body.encode())
regression("service_dispatcher", "device_info_type_1e19", b"\x02" + b'{"device_type":1e19}')
regression("service_dispatcher", "update_type_minus_1e300",
           b"\x04" + b'{"command":"start","device_type":-1e300,"path":"x"}')
regression("service_dispatcher", "haptic_type_9e18",
           b"\x07" + b'{"device_type":9.3e18,"duration":1e39,"frequency":1,"amplitude":1}')

# --- radio receiver: frames ----------------------------------------------------------------------
def radio_frame(command, payload):
    return struct.pack("<HHHH", len(payload) + 6, 0x55AA, len(payload) + 2, command) + payload


def xor(b):
    x = 0
    for c in b:
        x ^= c
    return x


def checked(command, payload):
    f = radio_frame(command, payload + b"\x00")
    return f[:-1] + bytes([xor(f[:-1])])


imu = struct.pack("<BQhhh2shhhB", 1, 123456789, 10, -20, 30, b"\0\0", 1000, -2000, 16384, 7)
controller = bytes([2, 1, 2, 3, 4, 5, 6, 7, 8, 0x85, 9, 10, 11, 12])
version = bytes([1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0]) + struct.pack("<Q", 0x1122334455667789)
sn = bytes([1]) + bytes(range(0xA0, 0xB1)) + bytes(8)
stream = b"".join([
    radio_frame(0x0101, b"\x00"),
    checked(0x026A, imu),
    checked(0x026C, controller),
    radio_frame(0x1009, version),
    radio_frame(0x1006, sn),
    radio_frame(0x1010, b"\x00\x01" + struct.pack("<Q", 0xABCDEF)),
    radio_frame(0x1011, b"\x00\x03" + bytes(8)),
    radio_frame(0x026D, bytes([1]) + struct.pack("<QQ", 5000000, 7000000) + bytes(8)),
    radio_frame(0x1000, bytes(range(30))),
])
seed("radio_protocol", "stream_whole", b"\x00" + stream)
seed("radio_protocol", "stream_in_pieces", b"\x03\x05\x20\x02" + stream)
seed("radio_protocol", "garbage_between", b"\x00" + b"\xAA\x55\x00" + checked(0x026A, imu) + b"\x01\x02" + checked(0x026C, controller))
for command in (0x0102, 0x012E, 0x012F, 0x0130, 0x026B, 0x100F, 0x8282, 0x8283):
    seed("radio_protocol", "command_%04x" % command, b"\x00" + radio_frame(command, bytes(range(1, 41))))
seed("radio_protocol", "loss_analysis", b"\xF0" + checked(0x026A, imu) + radio_frame(0x012E, bytes(range(12))))
seed("radio_protocol", "pairing", b"\xF2" + radio_frame(0x1011, b"\x00\x01" + bytes(8)))

# --- firmware update: controller byte, u16 packets - 1, name, then 0x100F replies -----------------
def fw_input(controller, packets, name, stream):
    return bytes([controller]) + struct.pack("<H", packets - 1) + bytes([len(name)]) + name + stream


def kermit(b):
    crc = 0
    for c in b:
        crc ^= c
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def boot_command(index, body):
    c = b"\xFE\x00" + struct.pack("<HH", index, len(body)) + body
    return c + struct.pack("<H", kermit(c))


seed("firmware_update", "bitmap", fw_input(0, 12, b"hmd_firmwares/ControllerApp_1A2B.bin",
                                            radio_frame(0x100F, b"\x01\x93\xFF\x0B\x00")))
seed("firmware_update", "bitmap_oversize", fw_input(1, 3, b"fw_FF.bin",
                                                     radio_frame(0x100F, b"\x02\x93\xFF\xFF\xFF\x00")))
seed("firmware_update", "ready_verify", fw_input(0, 1, b"x_0x12.bin",
                                                 radio_frame(0x100F, b"\x01\x92\x00") +
                                                 radio_frame(0x100F, b"\x01\x94\x01\x00") +
                                                 radio_frame(0x100F, b"\x01\x94\x00\x00")))
seed("firmware_update", "receiver_acks", fw_input(0, 2, b"1a2b",
                                                  b"".join(radio_frame(0x100F, bytes(6) + bytes([k, 1, 0, 0]))
                                                           for k in (1, 2, 3))))
seed("firmware_update", "boot_command", fw_input(1, 2, b"FP_.bin", boot_command(3, b"\x02" + bytes(range(128)))))

# --- headset serial: reply texts -----------------------------------------------------------------
for file, text in {
    "ok": "\r\nOK\r\n", "version": "1203\r\n", "negative": "-42",
    "floats": "1 1.25,1.5 1.75,2 2.25,2.5 2.75,3 3.25,3.5 3.75,4 4.25,4.5 4.75\r\n",
    "ng": "NG", "hex": "00ff7e1c1d", "utf8": "\u00e9\u4e2d\r\n\0rest",
}.items():
    seed("serial_reply", file, text)

# --- headset serial: exchanges (operation, two argument bytes, scripted reads) -------------------
def script(*reads):
    out = b""
    for r in reads:
        if r is None:
            out += b"\xff"
        elif r == "hangup":
            out += b"\xfe"
        else:
            r = r.encode() if isinstance(r, str) else r
            out += bytes([len(r)]) + r
    return out


hex_line = ("41" * 16) + "\r\n"
exchanges = {
    "set_backlight": (0, 0, 4, ["\r\nOK\r\n"]),
    "set_imu_enable": (0, 9, 1, [None, "\r\nOK\r\n"]),
    "reset": (0, 8, 0, []),
    "dp_ready": (1, 14, 0, ["1\r\n", "0\r\n"]),
    "get_version": (1, 16, 0, ["1203\r\n"]),
    "float_array": (2, 1, 23, ["1 1.25,1.5 1.75,2 2.25,2.5 2.75,3 3.25,3.5 3.75,4 4.25,4.5 4.75\r\n"]),
    "read_user_data": (3, 1, 15, ["OK\r\n", hex_line, "ffffffff\r\n"]),
    "read_user_data_torn": (3, 0, 15, ["OK\r\n", hex_line[:10], "hangup"]),
    "write_user_data": (4, 5, 63, ["OK"] * 4 + ["OK\r\n", "7b22446576696365494422\r\n"]),
    "read_ext_flash": (5, 8, 7, ["OK\r\n", "0102030405060708\r\n", "zz\r\n"]),
    "send_packet": (6, 0xA5, 3, [b"\x00\x00", bytes([0xA5, 3])]),
    "framed_packet": (7, 1, 4, [bytes([0xA5, 1, 9, 8, 7, 6])]),
    "command_reply_exact": (8, 6, 0, ["1.2\r\n3", "\n"]),
    "command_reply_bytes": (8, 1, 12, ["v1.2.3\r\n"]),
    "command_reply_drain": (8, 0, 0, ["a", "b", "\r\n"]),
    "data_wait": (8, 0x81, 2, [None, "xxOKxx"]),
}
for file, (op, a, b, reads) in exchanges.items():
    seed("serial_exchange", file, bytes([op, a, b]) + script(*reads))

# --- HID: kind, descriptor, queued reports -------------------------------------------------------
def descriptor(kind, with_id):
    data_bytes = 26 if kind == 1 else 43
    d = [0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01]
    if with_id:
        d += [0x85, 0x01]
    d += [0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, data_bytes, 0x09, 0x01, 0x81, 0x02,
          0x75, 0x08, 0x95, 0x01, 0x09, 0x02, 0x91, 0x02, 0xC0]
    return bytes(d)


def hid_input(kind, with_id, reports):
    d = descriptor(kind, with_id)
    out = bytes([kind, len(d)]) + d
    for r in reports:
        out += b"\xff" if r is None else bytes([len(r)]) + r
    return out


short = bytes([1]) + bytes(range(1, 27))
long_report = bytes([2]) + struct.pack("<hhh", 100, -200, 300) + struct.pack("<hhh", 10, 20, 30) + \
    struct.pack("<BBBBI", 1, 0, 1, 0, 123456) + struct.pack("<HHH", 2048, 0, 4095) + bytes(43 - 25)
long_report = long_report[:44]
seed("hid", "short_with_id", hid_input(1, True, [short, None, short, short, None, short[:20]]))
seed("hid", "short_without_id", hid_input(1, False, [None, short[1:], None, short[1:]]))
seed("hid", "long_with_id", hid_input(2, True, [None, long_report, None, long_report, long_report]))
seed("hid", "long_unplugged", hid_input(2, True, [None, long_report, b"x" * 200]) + b"\xfe")

# --- firmware manifest -----------------------------------------------------------------------------
seed("firmware_manifest", "parts", json.dumps({
    "MCU_HEAD": "mcu_", "MCU_VER": "1.2.3", "MCU_FOOT": ".bin", "MCU_CRC32": "0x1a2b3c4d",
    "STE_VER": "2.0.1-rc1 build 7", "RGB_VER": "10.20.30", "mode": "TestOK"}, indent=1))
seed("firmware_manifest", "odd_members", '{"MCU_VER":"12","MCU_CRC32":17,"nested":{"a":"b"},"T":"\\u00e9"}')
seed("firmware_manifest", "not_object", '["x"]')

# --- headset calibration document: flag byte (colour keys) + document -----------------------------
conf = asset("orvelhmd_conf.json")
seed("hmd_setting", "stereo", b"\x00" + conf)
seed("hmd_setting", "with_colour", b"\x01" + conf)


def with_value(doc, key, index, value):
    """The document with data[index] of the matrix `key` replaced by the text `value`."""
    text = doc.decode()
    start = text.index('"%s"' % key)
    data = text.index("[", text.index('"data"', start))
    end = text.index("]", data)
    values = [v.strip() for v in text[data + 1:end].split(",")]
    values[index] = value
    return (text[:data + 1] + " " + ", ".join(values) + " " + text[end:]).encode()


def with_shape(doc, key, rows, cols, duplicate_rows=False):
    text = doc.decode()
    start = text.index('"%s"' % key)
    block_end = text.index("}", start)
    block = text[start:block_end]
    block = re.sub(r'"rows": \d+', '"rows": %d' % rows + (', "rows": %d' % rows if duplicate_rows else ""), block)
    block = re.sub(r'"cols": \d+', '"cols": %d' % cols, block)
    return (text[:start] + block + text[block_end:]).encode()


regression("hmd_setting", "intrinsic_1e39", b"\x00" + with_value(conf, "RightCameraInstric", 4, "1e39"))
regression("hmd_setting", "matrix_10000x10000", b"\x00" + with_shape(conf, "LeftCameraInstric", 10000, 10000))
regression("hmd_setting", "matrix_100000x100000", b"\x00" + with_shape(conf, "R1", 100000, 100000))
regression("hmd_setting", "duplicate_rows", b"\x00" + with_shape(conf, "P1", 65536, 65536, duplicate_rows=True))

# --- engine calibration files: which file (0 head, 1 left, 2 right; +0x80 a hand file on its own) --
seed("hand_calib", "head", b"\x00" + asset("head.yaml"))
seed("hand_calib", "left", b"\x01" + asset("template_left_hand.yaml"))
seed("hand_calib", "right", b"\x02" + asset("template_right_hand.yaml"))
seed("hand_calib", "left_reloaded", b"\x81" + asset("template_left_hand.yaml"))

# --- LED coding table: the file image -------------------------------------------------------------
def coding_entry(key, records, value=None):
    body = b"".join(struct.pack("<Q", len(leds)) + bytes(leds) + bytes([tag]) for leds, tag in records)
    return struct.pack("<QQQ", key, len(records) if value is None else value, len(records)) + body


def coding_table(entries):
    return struct.pack("<Q", len(entries)) + b"".join(entries)


def shipped_table_head(count):
    """The first entries of the shipped table, as a table of their own."""
    with open(os.path.join(HERE, "..", "tamo_vesk", "assets", "hashs", "coding_table.bin"), "rb") as f:
        data = f.read()
    pos, entries = 8, []
    for _ in range(count):
        m = struct.unpack_from("<Q", data, pos + 16)[0]
        end = pos + 24
        for _ in range(m):
            end += 8 + struct.unpack_from("<Q", data, end)[0] + 1
        entries.append(data[pos:end])
        pos = end
    return coding_table(entries)


seed("coding_table", "one_entry", coding_table([coding_entry(0x04070616071D, [([0, 3, 7, 9], 0)])]))
seed("coding_table", "both_hands_and_a_long_record",
     coding_table([coding_entry(0x0102, [([1, 2, 3, 4], 0), ([5, 6, 7, 8, 9], 1), ([4, 3, 2, 1], 1)]),
                   coding_entry(0x0102, [([0, 0, 0, 0], 0)]), coding_entry(0x0304, [])]))
seed("coding_table", "shipped_head", shipped_table_head(40))
seed("coding_table", "truncated", coding_table([coding_entry(0x0506, [([1, 2, 3, 4], 0)])])[:-3])

# --- calibration conversion ------------------------------------------------------------------------
seed("calib_convert", "conf", conf)
regression("calib_convert", "intrinsic_1e39", with_value(conf, "RightCameraInstric", 4, "1e39"))
regression("calib_convert", "distortion_minus_1e39", with_value(conf, "LeftCameraDistortion", 1, "-1e39"))

# --- registry key file -----------------------------------------------------------------------------
seed("registry", "values", json.dumps({"UserDataPath": "/data/LumoraLink", "Version": 3,
                                        "InstallPath": {"expand": "%HOME%/LumoraLink"}}, indent=2))
seed("registry", "wrong_types", '{"UserDataPath": 5, "Version": "3", "InstallPath": {"expand": 1}, "0": -1}')

# --- camera frame stream ---------------------------------------------------------------------------
FRAME_MAGIC = 0x4D52464F
YUYV = ord("Y") | ord("U") << 8 | ord("Y") << 16 | ord("V") << 24


def message(kind, payload):
    return struct.pack("<IIII", FRAME_MAGIC, kind, len(payload), 0) + payload


caps = message(1, struct.pack("<5I", YUYV, 64, 8, 1, 30) + struct.pack("<5I", YUYV, 32, 4, 1, 60))
seed("frame_stream", "two_frames", caps + message(3, bytes(range(256)) * 4) + message(3, bytes(64 * 8 * 2)))
seed("frame_stream", "no_formats", message(1, b"") + message(3, b"abc"))
seed("frame_stream", "select_echo_ignored", caps + message(2, struct.pack("<5I", YUYV, 64, 8, 1, 30)) + message(3, b"x" * 100))

# --- client library receive side -------------------------------------------------------------------
def client_id(name):
    h = 0xcbf29ce484222325
    for c in name.encode():
        h ^= c
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


left, right = client_id("fuzz_left"), client_id("fuzz_right")
seed("grip_routing", "reply_left", packet(1, left, '{"type":"sdk_version","code":0,"action_result":"success"}'))
seed("grip_routing", "reply_unknown_client", packet(2, 12345, '{"type":"device_info"}'))
seed("grip_routing", "events", packet(257, 0, '{"type":"pair_controller","result":"pairing"}') +
     packet(258, 0, '{"type":"device_state_changed","device_type":1,"state":true}'))
seed("grip_routing", "reply_and_event_split", packet(10, right, '{"state":3}') + packet(258, 0, "{}")[:30])

# --- button sounds: RIFF "WAVE" walk ---------------------------------------------------------------
def riff_chunk(ident, payload, pad=True):
    data = ident + struct.pack("<I", len(payload)) + payload
    return data + (b"\0" if pad and len(payload) % 2 else b"")


def riff_wave(chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


PCM_MONO_48K = struct.pack("<HHIIHH", 1, 1, 48000, 96000, 2, 16)
seed("wave_riff", "four_chunks.wav", riff_wave([riff_chunk(b"JUNK", bytes(28)), riff_chunk(b"fmt ", PCM_MONO_48K),
                                                riff_chunk(b"data", bytes(range(200))), riff_chunk(b"iXML", b"<BWFXML/>")]))
seed("wave_riff", "odd_junk.wav", riff_wave([riff_chunk(b"JUNK", bytes(27)), riff_chunk(b"fmt ", PCM_MONO_48K),
                                             riff_chunk(b"data", bytes(20))]))
seed("wave_riff", "short_fmt.wav", riff_wave([riff_chunk(b"fmt ", PCM_MONO_48K[:14]), riff_chunk(b"data", bytes(20))]))
seed("wave_riff", "data_first.wav", riff_wave([riff_chunk(b"data", bytes(21), False)]))

# --- alert image: PNG ------------------------------------------------------------------------------
def png_rgba(width, height, pixels):
    import zlib
    raw = b"".join(b"\0" + bytes(pixels[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


red = png_rgba(2, 3, [255, 0, 0, 255] * 6)
seed("alert_image", "red_2x3.png", red)
seed("alert_image", "truncated.png", red[:40])

# --- sequence folders of the head-tracking replay ---------------------------------------------------
# The first byte picks the file the rest replaces: 0 imu0/data.csv, 1 imu0/sensor.yaml,
# 2 cam0/sensor.yaml, 3 groundtruth.csv, 4 imu0/temperature.csv, 5 imu0/temperature_curves.csv
# (the target keeps valid versions of the others).
ASL_IMU = "#timestamp [ns],w x,w y,w z,a x,a y,a z\n" + "".join(
    "%d,0.01,-0.02,0.003,0.1,9.80665,-0.05\n" % (1000000000 + 5000000 * i) for i in range(20))
ASL_IMU_YAML = ("sensor_type: imu\nT_BS:\n  cols: 4\n  rows: 4\n  data: [1, 0, 0, 0, 0, 1, 0, 0, "
                "0, 0, 1, 0, 0, 0, 0, 1]\nrate_hz: 200\n")
ASL_CAM_YAML = ("sensor_type: camera\nT_BS:\n  cols: 4\n  rows: 4\n  data: [1, 0, 0, 0, 0, -1, 0, 0, "
                "0, 0, -1, 0, 0, 0, 0, 1]\nresolution: [640, 480]\n")
ASL_TRUTH = "#timestamp [ns],p x,p y,p z,q w,q x,q y,q z\n" + "".join(
    "%d,%.3f,0.0,0.0,1,0,0,0\n" % (1000000000 + 33333333 * i, 0.01 * i) for i in range(10))
seed("asl_reader", "imu_csv", b"\x00" + ASL_IMU.encode())
seed("asl_reader", "imu_yaml", b"\x01" + ASL_IMU_YAML.encode())
seed("asl_reader", "cam_yaml", b"\x02" + ASL_CAM_YAML.encode())
seed("asl_reader", "groundtruth", b"\x03" + ASL_TRUTH.encode())
ASL_TEMPERATURE = "#timestamp [ns],temperature [degC]\n" + "".join(
    "%d,%.2f\n" % (1000000000 + 5000000 * i, 32.0 + 0.01 * i) for i in range(20))
ASL_CURVES = "".join("%d,%d,0.0125,-0.3125,-0.02,0.5,0.004,-0.1,0,0,0,0,0,0,0.25,-1.5\n"
                     % (10 + c, 25 + 10 * c) for c in range(4))
seed("asl_reader", "temperature", b"\x04" + ASL_TEMPERATURE.encode())
seed("asl_reader", "temperature_curves", b"\x05" + ASL_CURVES.encode())

# --- accuracy report: truth, poses and CPU times ----------------------------------------------------
# The first byte picks the file the rest replaces: 0 truth, 1 poses, 2 CPU times (the target keeps
# valid versions of the others). A head turning at a varying rate for 1.5 s, seen 20 ms late.
def turn(t):
    import math
    a = 0.3 * math.sin(3.0 * t) + 0.1 * math.sin(7.0 * t)
    return math.cos(a / 2), math.sin(a / 2)
REPORT_TRUTH = "# BODY T_NS PX PY PZ QW QX QY QZ\n" + "".join(
    "head %d %.4f 1.6 0 %.6f 0 %.6f 0\n" % ((1000000000 + 5000000 * i, 0.001 * i) + turn(0.005 * i))
    for i in range(300))
REPORT_POSES = "".join(
    "head tracked %d 0 %d %.4f 1.6 0 %.6f 0 %.6f 0\n" % (
        (1000000000 + 11111111 * i, 1020000000 + 11111111 * i, 0.0111 * i) + turn(0.011111 * i))
    for i in range(120)) + "left searching 0 0 1500000000 0 0 0 1 0 0 0\n"
seed("pose_report", "truth", b"\x00" + REPORT_TRUTH.encode())
seed("pose_report", "poses", b"\x01" + REPORT_POSES.encode())
seed("pose_report", "cpu", b"\x02orvel-sim 12.5 30\nlumoralinkserver 9.1 30\n")
# A process name that is not UTF-8 ended the report's JSON writer with an exception.
regression("pose_report", "cpu_name_not_utf8",
           b"\x02orvel-sim 12.5 30\nlumorali" + b"\xff" * 7 + b"nkserver 9.1 30\n")

# --- writer firmware replies and multiplexer images --------------------------------------------------
def hex_record(address, kind, data):
    body = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, kind]) + bytes(data)
    return ":" + body.hex().upper() + "%02X" % (-sum(body) & 0xFF) + "\n"


seed("writer_reply", "fpgaver", "2024-05-17 13:02:09")
seed("writer_reply", "anx_version", "ANX: 1.2.0")
seed("writer_reply", "dump_with_stamp", "ffffffffaa9955663001a0014b0a2d09" + "ff" * 112)
seed("writer_reply", "dump_ending_in_pattern", "ff" * 124 + "3001a001")
seed("writer_reply", "mux_main_hex", hex_record(0, 0, range(16)) + hex_record(16, 0, range(6)) + hex_record(0, 1, []))
seed("writer_reply", "mux_custom_hex", hex_record(0xE000, 0, range(16)) + hex_record(0, 1, []))

# --- head-pose sync link: what a capture peer sends (first byte 0), raw-file rows (first byte 1) --
def tdr1(kind, length, payload=b"", seq=1, magic=b"TDR1"):
    return magic + struct.pack("<HHIQ", 3, kind, length, seq) + payload


seed("head_pose_sync", "session", b"\x00" + tdr1(2, 8, struct.pack("<Q", 123)) +
     tdr1(4, 16, struct.pack("<qQ", 5000000000, 0)) + tdr1(6, 8, struct.pack("<Q", 7)) +
     tdr1(7, 4, bytes(4)) + tdr1(9, 8, bytes(8)))
seed("head_pose_sync", "bad_length", b"\x00" + tdr1(4, 12, bytes(12)))
seed("head_pose_sync", "huge_length", b"\x00" + tdr1(2, 0xFFFFFFFF))
seed("head_pose_sync", "rows", b"\x01" + b"device_ts_ns,pc_ts_ns,px,py,pz,qx,qy,qz,qw\n"
     b"1000,5000001000,1.000000000,2.000000000,3.000000000,0.5,0.5,0.5,0.5\n"
     b"1,2,3,4,5,6,7,8\n1,x,3,4,5,6,7,8,9\r\n")

# --- camera bridge USB descriptors: the extension unit ----------------------------------------
BRIDGE_GUID = bytes([0xDA, 0x0B, 0xCB, 0x2C, 0x31, 0x63, 0xDB, 0x4F,
                     0x85, 0x0E, 0x79, 0x05, 0x4D, 0xBD, 0x56, 0x71])


def uvc_descriptors(units):
    d = bytes([18, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x3A, 0x7C, 0x18, 0xA0, 0, 1, 1, 2, 0, 1])
    d += bytes([9, 0x02, 0, 0, 2, 1, 0, 0x80, 250])
    d += bytes([9, 0x04, 0, 0, 1, 0x0E, 0x01, 0x00, 2])
    d += bytes([13, 0x24, 0x01, 0x00, 0x01, 0, 0, 0x80, 0x8D, 0x5B, 0x00, 1, 1])
    for unit_id, guid in units:
        d += bytes([27, 0x24, 0x06, unit_id]) + guid + bytes([1, 1, 1, 2, 0x03, 0x00, 0])
    return d + bytes([9, 0x04, 1, 0, 0, 0x0E, 0x02, 0x00, 0])


seed("uvc_descriptors", "bridge_unit", uvc_descriptors([(4, BRIDGE_GUID)]))
seed("uvc_descriptors", "several_units", uvc_descriptors([(10, bytes(range(16))), (11, bytes(16)), (6, BRIDGE_GUID)]))
seed("uvc_descriptors", "truncated", uvc_descriptors([(4, BRIDGE_GUID)])[:60])

# --- driver lens settings: the count byte (low 3 bits) + the list text ------------------------
seed("lens_list", "four", b"\x04-1.2, 1.1,-1.3,1.3")
seed("lens_list", "rotations", b"\x0290,-90,5")
seed("lens_list", "trailing_text", b"\x0112abc")
seed("lens_list", "short_and_bad", b"\x041,nan,,1e40")

# --- EDID: a base block with detailed timings and a name, one CTA-861 extension ---------------
def edid_timing(clock10khz, h_active, h_blank, v_active, v_blank):
    return struct.pack("<H", clock10khz) + bytes([
        h_active & 0xFF, h_blank & 0xFF, (h_active >> 8) << 4 | (h_blank >> 8),
        v_active & 0xFF, v_blank & 0xFF, (v_active >> 8) << 4 | (v_blank >> 8)]) + bytes(10)


def edid(pnp, product, timings, name, extension_timings=None):
    word = 0
    for c in pnp:
        word = word << 5 | (ord(c) - ord("A") + 1)
    base = bytearray(b"\x00\xff\xff\xff\xff\xff\xff\x00" + struct.pack(">H", word) +
                     struct.pack("<HI", product, 1) + bytes(38))
    descriptors = [edid_timing(*t) for t in timings[:3]]
    descriptors.append(b"\x00\x00\x00\xfc\x00" + (name.encode() + b"\n").ljust(13, b" ")[:13])
    while len(descriptors) < 4:
        descriptors.append(b"\x00\x00\x00\x10" + bytes(14))
    base += b"".join(descriptors)
    base += bytes([1 if extension_timings else 0, 0])
    base[127] = (-sum(base)) & 0xFF
    if not extension_timings:
        return bytes(base)
    ext = bytearray(b"\x02\x03\x04\x00") + b"".join(edid_timing(*t) for t in extension_timings)
    ext = ext.ljust(128, b"\x00")
    ext[127] = (-sum(ext)) & 0xFF
    return bytes(base) + bytes(ext)


panel = [(50688, 2880, 320, 1600, 160), (50632, 2880, 320, 1600, 160), (50744, 2880, 320, 1600, 160)]
seed("edid", "headset_panel", edid("OVL", 0x1234, panel, "Orvel HMD"))
seed("edid", "desktop_monitor", edid("DEL", 0xA0B1, [(14850, 1920, 280, 1080, 45)], "Monitor"))
seed("edid", "with_extension", edid("ABC", 7, panel, "X", [(14850, 1920, 280, 1080, 45), (0, 0, 0, 0, 0)]))
seed("edid", "zero_totals", edid("ZZZ", 1, [(100, 0, 0, 0, 0)], ""))

# --- host settings file (JSON sections of keys) --------------------------------------------------
seed("host_settings", "sections", json.dumps({
    "steamvr": {"enableHomeApp": False, "renderTargetMultiplier": 1.5, "mirrorViewGeometry": "0 0 960 540"},
    "driver_orvelhmd": {"enable": True, "loadPriority": 100, "serialNumber": "OVL-0001"}}))
seed("host_settings", "edge_values", '{"a":{"big":1e300,"int":2147483648,"neg":-2147483649,"s":"","n":null,"o":{}}}')
seed("host_settings", "not_sections", '{"a":1}')

# --- the server's headset property object ------------------------------------------------------
seed("hmd_property", "stored", json.dumps({
    "lux": 3, "htmode": 1, "userheight": 170, "chapPlayAreaSize": 170, "chapNumPolygon": 100,
    "audiopreview": False, "isChaperoneInitNeeded": True, "heightUpperMargin": 0.15,
    "heightLowerMargin": 0.0, "heuristicSuppressionEnable": True, "relocalizationEnable": False},
    separators=(",", ":")))
seed("hmd_property", "required_only_out_of_range", '{"lux":0,"htmode":7,"userheight":300,'
     '"chapPlayAreaSize":10,"chapNumPolygon":4,"audiopreview":true,"isChaperoneInitNeeded":false,'
     '"heightUpperMargin":2.0,"heightLowerMargin":-1}')
seed("hmd_property", "wrong_types", '{"lux":"3","htmode":1}')
seed("hmd_property", "too_long", '{"lux":3,"pad":"' + "x" * 600 + '"}')

# --- client processes' action requests ----------------------------------------------------------
seed("controller_action", "device_info", '{"type":"device_info","device_type":1}')
seed("controller_action", "haptic", '{"type":"haptic_with_args","device_type":1,"duration":0.1,'
     '"frequency":160,"amplitude":0.5}')
seed("controller_action", "update_start", '{"type":"update_firmware","command":"start",'
     '"device_type":1,"path":"/tmp/fw.bin"}')
seed("controller_action", "unknown_type", '{"type":"nothing"}')
seed("controller_action", "not_json", '{"type":')
seed("controller_action", "embedded_nul", b'{"type":"sdk_version"}\x00tail')

# --- controller manager replies as the headset runtime's bridge reads them ---------------------
seed("controller_reply", "version", '{"type":"device_info","software_version":"1.12.300","code":0}')
seed("controller_reply", "short_version", '{"software_version":"v7"}')
seed("controller_reply", "huge_version", '{"software_version":"99999999999.1.2"}')
seed("controller_reply", "timeout", '{"type":"device_info","code":-1,"action_result":"command timeout"}')
seed("controller_reply", "update_started", '{"type":"update_firmware","action_result":"success"}')
seed("controller_reply", "not_json", "success")

# --- firmware image files ----------------------------------------------------------------------
seed("firmware_image_file", "small_image", bytes(range(256)) * 4)
seed("firmware_image_file", "one_byte", b"\x7f")
seed("firmware_image_file", "empty", b"")

# --- USB id texts: two bytes per wide character -------------------------------------------------
def wide(text):
    return b"".join(struct.pack("<H", ord(c)) for c in text)


seed("usb_id", "vendor", wide("7C3A"))
seed("usb_id", "blanks_lower_short", wide(" 9f e"))
seed("usb_id", "too_long", wide("12345"))
seed("usb_id", "not_hex", wide("0x1G"))
seed("usb_id", "wide_char", struct.pack("<HH", 0x0031, 0x0661))

# --- the controllers' 32 raw input bytes ----------------------------------------------------------
seed("controller_input", "idle", bytes(32))
seed("controller_input", "all_set", b"\xff" * 32)
seed("controller_input", "centred_sticks", bytes([0x55, 0xAA] * 8) + bytes([127] * 16))

# --- the head-pose sync peer setting (reader byte 2) --------------------------------------------
seed("head_pose_sync", "peer_host_port", b"\x02capture.local:9100")
seed("head_pose_sync", "peer_v6", b"\x02[fe80::1]:65535")
seed("head_pose_sync", "peer_bad_port", b"\x02host:99999")

# --- controller manager events as the headset runtime's bridge reads them ----------------------
seed("controller_event", "update_running",
     '{"type":"update_firmware","state":"running","result":"","percent":0.42}')
seed("controller_event", "update_over_success",
     '{"type":"update_firmware","state":"over","result":"success","percent":1}')
seed("controller_event", "update_over_failed",
     '{"type":"update_firmware","state":"over","result":"fail","percent":-1e300}')
seed("controller_event", "pair_result", '{"type":"pair_controller","result":"success"}')
seed("controller_event", "empty_object", "{}")
seed("controller_event", "not_utf8", b'["\xff\xfe", 1, null]')
seed("controller_event", "not_json", "update_firmware")

# --- the loader programmers' bounded image read: mode byte, length and bound, the file ----------
image = bytes(range(256)) * 2
seed("image_bytes", "exact", b"\x00\x00\x00" + image)
seed("image_bytes", "longer_than_file", b"\x00\x01\x10" + image)
seed("image_bytes", "prefix", b"\x00\xf0\x00" + image)
seed("image_bytes", "over_bound", b"\x00\x00\xff" + image)
seed("image_bytes", "huge_length", b"\x01" + struct.pack("<qHB", 2**62, 0xFFFF, 8) + image)
seed("image_bytes", "negative_length", b"\x01" + struct.pack("<qHB", -1, 0xFFFF, 8) + image)
