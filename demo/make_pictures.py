#!/usr/bin/env python3
"""Draws the demo folder's pictures (plain shapes, no outside sources) as PNG files.

Run from anywhere: python3 demo/make_pictures.py
"""
import math
import os
import struct
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pictures")


def write_png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


def avatar(name, back, fore):
    size = 96
    def pixel(x, y):
        cx, cy = x - size / 2 + 0.5, y - size / 2 + 0.5
        head = math.hypot(cx, cy + 12) < 17
        body = math.hypot(cx / 1.5, cy - 40) < 24
        return fore if head or body else back
    write_png(os.path.join(HERE, name + ".png"), size, size, pixel)


def lake():
    w, h = 320, 200
    sky_top, sky_low = (96, 148, 214), (200, 224, 245)
    water = (52, 104, 150)
    def pixel(x, y):
        ridge = 110 - 40 * abs(math.sin(x / 53.0)) - 18 * abs(math.sin(x / 17.0 + 1))
        if y > 140:
            return mix(water, (30, 70, 110), (y - 140) / 60)
        if y > ridge:
            return (70, 96, 80) if y > ridge + 12 else (235, 240, 245)
        if math.hypot(x - 250, y - 45) < 18:
            return (250, 236, 170)
        return mix(sky_top, sky_low, y / 140)
    write_png(os.path.join(HERE, "lake.png"), w, h, pixel)


def group():
    size = 96
    colors = [(231, 111, 81), (42, 157, 143), (233, 196, 106)]
    def pixel(x, y):
        for i, c in enumerate(colors):
            cx = 28 + i * 20
            if math.hypot(x - cx, y - 40) < 14 or math.hypot((x - cx) / 1.4, y - 80) < 20:
                return c
        return (38, 70, 83)
    write_png(os.path.join(HERE, "hike.png"), size, size, pixel)


if __name__ == "__main__":
    os.makedirs(HERE, exist_ok=True)
    avatar("mira", (94, 80, 160), (236, 230, 250))
    avatar("elena", (214, 104, 83), (255, 236, 222))
    avatar("tomasz", (62, 120, 178), (220, 236, 250))
    avatar("yuki", (46, 140, 110), (222, 248, 236))
    avatar("priya", (190, 150, 40), (255, 246, 214))
    avatar("luca", (120, 120, 120), (238, 238, 238))
    group()
    lake()
