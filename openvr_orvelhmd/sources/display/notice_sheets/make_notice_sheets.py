#!/usr/bin/python3
"""Draws the compositor's two notice sheets (thermal and battery) as 8-bit RGBA PNGs.

Each sheet is a grid of 2 columns x 4 rows of equal cells; every cell has its own background
colour and carries its message in a small built-in block font, so a reader of the scan-out can
tell the cells apart by colour alone. Run from this folder; the PNGs are committed and embedded
at build time.
"""
import struct
import zlib

# 5 x 7 glyphs, one string of 7 rows per character ('#' = ink).
FONT = {
    'A': " ### #   ##   #######   ##   ##   #", 'B': "#### #   ##   ##### #   ##   ##### ",
    'C': " ### #   ##    #    #    #   # ### ", 'D': "#### #   ##   ##   ##   ##   ##### ",
    'E': "######    #    #### #    #    #####", 'F': "######    #    #### #    #    #    ",
    'G': " ### #   ##    # ####   ##   # ####", 'H': "#   ##   ##   #######   ##   ##   #",
    'I': " ###   #    #    #    #    #   ### ", 'J': "  ###   #    #    #    #   # #  ## ",
    'K': "#   ##  # # #  ##   # #  #  # #   #", 'L': "#    #    #    #    #    #    #####",
    'M': "#   ### ### # ##   ##   ##   ##   #", 'N': "#   ###  ## # ##  ###   ##   ##   #",
    'O': " ### #   ##   ##   ##   ##   # ### ", 'P': "#### #   ##   ##### #    #    #    ",
    'Q': " ### #   ##   ##   ## # ##  #  ## #", 'R': "#### #   ##   ##### # #  #  # #   #",
    'S': " ####    #     ###     #    #####  ", 'T': "#####  #    #    #    #    #    #  ",
    'U': "#   ##   ##   ##   ##   ##   # ### ", 'V': "#   ##   ##   ##   ##   # # #   #  ",
    'W': "#   ##   ##   ## # ## # ## # # # # ", 'X': "#   ##   # # #   #   # # #   ##   #",
    'Y': "#   ##   # # #   #    #    #    #  ", 'Z': "#####    #   #   #   #   #    #####",
    '0': " ### #   ##  ### # ###  ##   # ### ", '1': "  #   ##    #    #    #    #   ### ",
    '2': " ### #   #    #   #   #   #   #####", '3': " ### #   #    #  ##     ##   # ### ",
    '4': "   #   ##  # # #  # #####   #    # ", '5': "######    ####     #    ##   # ### ",
    '6': " ### #    #    #### #   ##   # ### ", '7': "#####    #   #   #   #    #    #   ",
    '8': " ### #   ##   # ### #   ##   # ### ", '9': " ### #   ##   # ####    #    # ### ",
    '%': "##   ##  #   #   #   #   #  ##   ##", ':': "       ##   ##        ##   ##      ",
    ',': "                     ##   ##   #   ", '.': "                          ##   ##  ",
    '-': "               ###                 ", ' ': " " * 35,
}

THERMAL = [  # (row, column, colour, message)
    (0, 0, (200, 60, 40), "HEADSET HOT: CAMERA PASS-THROUGH, DISPLAY BRIGHTNESS BEING LIMITED"),
    (0, 1, (220, 120, 30), "HEADSET HOT: CAMERA PASS-THROUGH, DISPLAY BRIGHTNESS WILL BE LIMITED"),
    (1, 0, (180, 40, 110), "HEADSET HOT: CAMERA PASS-THROUGH, DISPLAY BRIGHTNESS HAVE BEEN LIMITED"),
    (1, 1, (150, 30, 30), "HEADSET HOT: DISPLAY AND AUDIO WILL BE LIMITED. STOP USING IT UNTIL THE TEMPERATURE IS NORMAL"),
    (2, 0, (40, 150, 70), "TEMPERATURE BACK TO NORMAL: ALL LIMITS LIFTED"),
    (2, 1, (120, 40, 170), "USB CONNECTOR HOT: UNPLUG THE HEADSET CABLE. STOP USING IT UNTIL THE TEMPERATURE IS NORMAL"),
    (3, 0, (60, 60, 60), ""),
    (3, 1, (90, 90, 90), ""),
]
BATTERY = [
    (0, 0, (210, 40, 40), "LEFT CONTROLLER BATTERY 5%"),
    (0, 1, (230, 170, 30), "LEFT CONTROLLER BATTERY 10%"),
    (1, 0, (40, 70, 200), "RIGHT CONTROLLER BATTERY 5%"),
    (1, 1, (40, 170, 210), "RIGHT CONTROLLER BATTERY 10%"),
    (2, 0, (70, 70, 70), ""),
    (2, 1, (100, 100, 100), ""),
    (3, 0, (130, 130, 130), ""),
    (3, 1, (160, 160, 160), ""),
]


def wrap(text, width):
    lines, line = [], ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = (line + " " + word).strip()
    if line:
        lines.append(line)
    return lines


def draw_sheet(width, height, cells):
    px = bytearray(width * height * 4)
    cw, ch = width // 2, height // 4
    for row, col, colour, message in cells:
        x0, y0 = col * cw, row * ch
        for y in range(y0, y0 + ch):
            base = (y * width + x0) * 4
            px[base:base + cw * 4] = bytes((*colour, 255)) * cw
        scale = max(1, cw // 220)
        chars = max(1, (cw - 8 * scale) // (6 * scale))
        lines = wrap(message, chars)
        ty = y0 + (ch - len(lines) * 9 * scale) // 2
        for li, text in enumerate(lines):
            tx = x0 + (cw - len(text) * 6 * scale) // 2
            for ci, c in enumerate(text):
                glyph = FONT.get(c, FONT[' '])
                for gy in range(7):
                    for gx in range(5):
                        if glyph[gy * 5 + gx] != '#':
                            continue
                        for sy in range(scale):
                            yy = ty + (li * 9 + gy) * scale + sy
                            xx = tx + (ci * 6 + gx) * scale
                            base = (yy * width + xx) * 4
                            px[base:base + scale * 4] = b"\xff\xff\xff\xff" * scale
    return px


def write_png(path, width, height, px):
    raw = b"".join(b"\x00" + bytes(px[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    write_png("thermal_notice.png", 2796, 1600, draw_sheet(2796, 1600, THERMAL))
    write_png("battery_notice.png", 800, 400, draw_sheet(800, 400, BATTERY))
