#!/usr/bin/python3
"""Writes the headset's and the controllers' status icons and the render models below ../resources.

The files are committed; run this again only to change them:
    /usr/bin/python3 openvr_orvelhmd/tools/make_controller_assets.py
"""
import math
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
SIZE = 32

# Status colours (RGBA).
GREY = (110, 110, 110, 255)
BLUE = (40, 140, 230, 255)
AMBER = (240, 170, 30, 255)
RED = (220, 50, 40, 255)
CLEAR = (0, 0, 0, 0)
WHITE = (245, 245, 245, 255)


def icon_pixels(hand, ring, mark=None, fill_fraction=1.0):
    """A controller ring with a hand bar (left or right half; "H": the headset's visor bar) and an
    optional corner mark."""
    px = []
    c = (SIZE - 1) / 2.0
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            r = math.hypot(x - c, y - c)
            p = CLEAR
            if 9.0 <= r <= 14.0:
                # The battery-low icon fills only part of the ring.
                angle = (math.atan2(y - c, x - c) + math.pi) / (2 * math.pi)
                p = ring if angle <= fill_fraction else GREY
            elif r < 7.0 and ((hand == "L" and x < c) or (hand == "R" and x > c)):
                p = WHITE
            elif hand == "H" and abs(x - c) < 7.0 and abs(y - c) < 3.0:
                p = WHITE
            if mark and x >= SIZE - 9 and y >= SIZE - 9:
                p = mark
            row.append(p)
        px.append(row)
    return px


def write_png(path, px):
    raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in px)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def lzw_codes(indices):
    """GIF LZW with a clear code before every two pixels, so codes stay 3 bits wide."""
    clear, end = 4, 5
    codes = []
    for i, v in enumerate(indices):
        if i % 2 == 0:
            codes.append(clear)
        codes.append(v)
    codes.append(end)
    bits, nbits, out = 0, 0, bytearray()
    for code in codes:
        bits |= code << nbits
        nbits += 3
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits & 0xFF)
    blocks = bytearray()
    for i in range(0, len(out), 255):
        part = out[i:i + 255]
        blocks.append(len(part))
        blocks += part
    return bytes(blocks) + b"\x00"


def write_gif(path, frames):
    """An endlessly looping animation of palette frames (index 0 is transparent)."""
    palette = [CLEAR, GREY, BLUE, WHITE]

    def index_of(p):
        if p[3] == 0:
            return 0
        return palette.index(p) if p in palette else 1

    gif = b"GIF89a" + struct.pack("<HHBBB", SIZE, SIZE, 0xF1, 0, 0)
    gif += b"".join(bytes(p[:3]) for p in palette)
    gif += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for px in frames:
        gif += b"\x21\xF9\x04\x09" + struct.pack("<H", 50) + b"\x00\x00"  # 0.5 s, transparent 0
        gif += b"\x2C" + struct.pack("<HHHHB", 0, 0, SIZE, SIZE, 0)
        gif += b"\x02" + lzw_codes([index_of(p) for row in px for p in row])
    gif += b"\x3B"
    with open(path, "wb") as f:
        f.write(gif)


def write_model(name, hand):
    """A small controller: a grip box under a ring, mirrored for the right hand."""
    folder = os.path.join(ROOT, "rendermodels", name)
    os.makedirs(folder, exist_ok=True)
    side = -1.0 if hand == "L" else 1.0
    verts, faces = [], []

    def box(cx, cy, cz, sx, sy, sz):
        base = len(verts)
        for dx in (-1, 1):
            for dy in (-1, 1):
                for dz in (-1, 1):
                    verts.append((cx + dx * sx / 2, cy + dy * sy / 2, cz + dz * sz / 2))
        for a, b, c, d in ((0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)):
            faces.append((base + a, base + b, base + c, base + d))

    box(0.0, -0.04, 0.04, 0.035, 0.10, 0.035)  # grip
    for k in range(12):  # ring of 12 segments
        a = 2 * math.pi * k / 12
        box(side * 0.01 + 0.045 * math.cos(a), 0.02, -0.01 + 0.045 * math.sin(a), 0.02, 0.012, 0.02)
    with open(os.path.join(folder, name + ".mtl"), "w") as f:
        f.write("newmtl controller\nKd 0.15 0.15 0.17\nKs 0.3 0.3 0.3\nNs 20\n")
    with open(os.path.join(folder, name + ".obj"), "w") as f:
        f.write("# %s: grip and tracking ring\nmtllib %s.mtl\nusemtl controller\n" % (name, name))
        for v in verts:
            f.write("v %.4f %.4f %.4f\n" % v)
        for face in faces:
            f.write("f %d %d %d %d\n" % tuple(i + 1 for i in face))


def main():
    icons = os.path.join(ROOT, "icons")
    os.makedirs(icons, exist_ok=True)
    for hand in ("L", "R", "H"):
        stem = os.path.join(icons, "headset_status_" if hand == "H" else hand + "Controller_status_")
        write_png(stem + "off@2x.png", icon_pixels(hand, GREY))
        write_png(stem + "ready@2x.png", icon_pixels(hand, BLUE))
        write_png(stem + "ready_alert@2x.png", icon_pixels(hand, BLUE, AMBER))
        write_png(stem + "notready_alert@2x.png", icon_pixels(hand, GREY, RED))
        write_png(stem + "standby@2x.png", icon_pixels(hand, GREY, BLUE))
        write_png(stem + "ready_low@2x.png", icon_pixels(hand, BLUE, None, 0.2))
        write_gif(stem + "searching@2x.gif", [icon_pixels(hand, BLUE), icon_pixels(hand, GREY)])
        write_gif(stem + "searching_alert@2x.gif", [icon_pixels(hand, BLUE, WHITE), icon_pixels(hand, GREY, WHITE)])
    write_model("orvel_controller_left", "L")
    write_model("orvel_controller_right", "R")


if __name__ == "__main__":
    main()
