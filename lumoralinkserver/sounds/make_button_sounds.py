#!/usr/bin/python3
"""Writes the three button feedback sounds (48 kHz, mono, 16-bit PCM) beside this script.

Each file carries the chunks "JUNK", "fmt ", "data" and "iXML" in that order. The sounds are
short tones with 5 ms fades; their lengths are fixed, their pitches only tell them apart.
Run once; the files are committed and embedded into the server at build time.
"""
import math
import os
import struct

RATE = 48000
FADE = 240  # samples (5 ms)
AMPLITUDE = 0.4

# number: (seconds, [(start fraction, frequency Hz), ...])
SOUNDS = {
    103: (1.174, [(0.0, 660.0), (0.5, 494.0)]),   # volume down: falling
    104: (0.978, [(0.0, 660.0), (0.5, 880.0)]),   # volume up: rising
    105: (0.662, [(0.0, 988.0)]),                 # maximum reached: one high tone
}


def chunk(ident, payload):
    data = ident + struct.pack('<I', len(payload)) + payload
    if len(payload) % 2:
        data += b'\0'
    return data


def samples(seconds, steps):
    count = round(seconds * RATE)
    phase = 0.0
    out = bytearray()
    for i in range(count):
        t = i / count
        freq = [f for start, f in steps if start <= t][-1]
        phase += 2.0 * math.pi * freq / RATE
        gain = min(1.0, i / FADE, (count - 1 - i) / FADE)
        out += struct.pack('<h', round(32767 * AMPLITUDE * gain * math.sin(phase)))
    return bytes(out)


def wave(number, seconds, steps):
    fmt = struct.pack('<HHIIHH', 1, 1, RATE, RATE * 2, 2, 16)
    ixml = ('<?xml version="1.0" encoding="UTF-8"?>\n<BWFXML><IXML_VERSION>1.5</IXML_VERSION>'
            '<NOTE>button sound %d</NOTE></BWFXML>\n' % number).encode()
    body = (b'WAVE' + chunk(b'JUNK', bytes(28)) + chunk(b'fmt ', fmt) +
            chunk(b'data', samples(seconds, steps)) + chunk(b'iXML', ixml))
    return b'RIFF' + struct.pack('<I', len(body)) + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for number, (seconds, steps) in SOUNDS.items():
        with open(os.path.join(here, 'button_%d.wav' % number), 'wb') as f:
            f.write(wave(number, seconds, steps))


if __name__ == '__main__':
    main()
