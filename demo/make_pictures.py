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


def workshop_board():
    # Sticky notes on a whiteboard.
    w, h = 240, 180
    notes = [((30, 30), (250, 214, 92)), ((95, 40), (140, 200, 240)), ((160, 28), (245, 150, 160)),
             ((45, 100), (160, 220, 140)), ((115, 105), (250, 214, 92)), ((175, 95), (190, 160, 230))]
    def pixel(x, y):
        if x < 12 or x >= w - 12 or y < 12 or y >= h - 12:
            return (150, 156, 162)
        for (nx, ny), c in notes:
            if nx <= x < nx + 44 and ny <= y < ny + 44:
                return c if y < ny + 40 else mix(c, (0, 0, 0), 0.2)
        return (246, 246, 242)
    write_png(os.path.join(HERE, "workshop-board.png"), w, h, pixel)


def workshop_table():
    # Laptops on a long table, seen from above.
    w, h = 240, 180
    wood, screen, keys = (176, 128, 86), (46, 52, 64), (196, 200, 206)
    def pixel(x, y):
        for cx in (40, 120, 200):
            if abs(x - cx) < 28 and 40 <= y < 76:
                return screen if abs(x - cx) < 25 and y > 43 else keys
            if abs(x - cx) < 28 and 76 <= y < 104:
                return keys
        if 120 <= y < 132:
            return mix(wood, (0, 0, 0), 0.25)
        return mix(wood, (210, 160, 110), (x % 60) / 120)
    write_png(os.path.join(HERE, "workshop-table.png"), w, h, pixel)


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
    workshop_board()
    workshop_table()
