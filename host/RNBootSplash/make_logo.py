#!/usr/bin/env python3
"""Draws the boot splash logo: a 288 x 288 PNG, 8-bit palette with a
transparency chunk. A blue disc with a white chevron, edges smoothed by
4 x 4 supersampling. Usage: make_logo.py OUTPUT"""

import math
import struct
import sys
import zlib

SIZE = 288
BLUE = (0x2E, 0x6B, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF)
LEVELS = 8  # coverage steps kept per edge; at most 81 palette entries
SAMPLES = 4
CENTRE = SIZE / 2
RADIUS = 132.0
STROKES = (((92.0, 92.0), (144.0, 196.0)), ((196.0, 92.0), (144.0, 196.0)))
HALF_WIDTH = 14.0


def distance_to_segment(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def coverage(x, y):
    disc = chevron = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            px = x + (sx + 0.5) / SAMPLES
            py = y + (sy + 0.5) / SAMPLES
            if math.hypot(px - CENTRE, py - CENTRE) <= RADIUS:
                disc += 1
                if any(distance_to_segment(px, py, a, b) <= HALF_WIDTH for a, b in STROKES):
                    chevron += 1
    total = SAMPLES * SAMPLES
    return round(disc * LEVELS / total), (round(chevron * LEVELS / disc) if disc else 0)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(output):
    palette = [(0, 0, 0)]
    alphas = [0]
    index_of = {(0, 0): 0}
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            disc, chevron = coverage(x, y)
            key = (disc, chevron) if disc else (0, 0)
            if key not in index_of:
                mix = chevron / LEVELS
                palette.append(tuple(round(b + (w - b) * mix) for b, w in zip(BLUE, WHITE)))
                alphas.append(round(255 * disc / LEVELS))
                index_of[key] = len(palette) - 1
            rows.append(index_of[key])
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0))
    png += chunk(b"PLTE", bytes(c for colour in palette for c in colour))
    png += chunk(b"tRNS", bytes(alphas))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(output, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main(sys.argv[1])
