#!/usr/bin/env python3
"""Draws the Tallowmere icon (a lit tallow candle on an amber tile) as PNGs of
the usual sizes, with the standard library only. Run from the repository root;
writes packaging/icons/hicolor/<n>x<n>/apps/dev.tallowmere.desktop.png and
web/static/app-icon.png (256 px)."""
import math, os, struct, zlib

def png(path, n, px):
    raw = b"".join(b"\0" + bytes(px[y * n * 4:(y + 1) * n * 4]) for y in range(n))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)) \
        + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def inside(x, y):
    """Colour (r, g, b, a) of the unit-square point (x, y), y downwards."""
    # rounded tile
    r = 0.18
    cx, cy = min(max(x, r), 1 - r), min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r or not (0 <= x <= 1 and 0 <= y <= 1):
        return None
    # flame: a teardrop above the wick
    fx, fy = (x - 0.5) / 0.085, (y - 0.30) / 0.15
    if fy < 0.6 and fx * fx + max(fy, 0) ** 2 * 1.0 + (min(fy, 0) ** 2) * 0.55 < 1 and abs(fx) < 1 - max(-fy, 0) ** 2 * 0.9:
        return (255, 236, 150, 255)
    # wick
    if abs(x - 0.5) < 0.012 and 0.40 <= y <= 0.46:
        return (60, 40, 30, 255)
    # candle body with a rounded top
    if 0.36 <= x <= 0.64 and 0.46 <= y <= 0.84:
        return (250, 246, 235, 255)
    # dish
    if 0.22 <= x <= 0.78 and 0.82 <= y <= 0.88:
        return (120, 70, 30, 255)
    shade = 1.0 - 0.25 * y
    return (int(214 * shade), int(128 * shade), int(40 * shade), 255)

def draw(n):
    px = []
    s = 4  # supersampling
    for j in range(n):
        for i in range(n):
            acc = [0, 0, 0, 0]
            for sj in range(s):
                for si in range(s):
                    c = inside((i + (si + 0.5) / s) / n, (j + (sj + 0.5) / s) / n)
                    if c:
                        for k in range(3):
                            acc[k] += c[k] * c[3] / 255
                        acc[3] += c[3]
            a = acc[3] / (s * s)
            if a:
                px += [round(acc[k] * 255 / acc[3]) for k in range(3)] + [round(a)]
            else:
                px += [0, 0, 0, 0]
    return px

for n in (16, 24, 32, 48, 64, 128, 256):
    px = draw(n)
    png(f"packaging/icons/hicolor/{n}x{n}/apps/dev.tallowmere.desktop.png", n, px)
    if n == 256:
        png("web/static/app-icon.png", n, px)
