#!/usr/bin/python3
"""make_icon.py -- draws Callisk's application icon.

Writes assets/callisk.png (or the path given as the first argument): a
128 x 128 rounded square in the window's accent blue with a white handset
and two sound waves, in the palette of the window's pictures
(make_pictures.py). Shapes are drawn four times larger and reduced with a
box filter for smooth edges. The same shapes go into assets/callisk.svg (or
the second argument), for desktops that scale icons.

Needs Python 3 with Pillow (Debian: python3-pil).
"""

import math
import os
import sys

from PIL import Image, ImageDraw

SIZE = 128  # [pixels]
SS = 4  # supersampling factor

ACCENT_LIGHT = (74, 136, 250)
ACCENT_DARK = (33, 86, 196)
WHITE = (255, 255, 255)


def gradient(w, h, top, bottom):
    img = Image.new("RGBA", (w, h))
    d = ImageDraw.Draw(img)
    for y in range(h):
        t = y / max(1, h - 1)
        d.line((0, y, w, y), fill=tuple(round(top[i] + (bottom[i] - top[i]) * t) for i in range(3)) + (255,))
    return img


def handset(draw, s):
    """An upright telephone handset: a curved grip opening to the right,
    with an ear piece on top and a mouth piece below, both turned inward."""
    cx, cy = 56 * s, 66 * s
    r = 31 * s
    draw.arc((cx - r, cy - r, cx + r, cy + r), 112, 248, fill=255, width=round(13 * s))
    for ang in (112, 248):
        a = math.radians(ang)
        px, py = cx + (r - 6.5 * s) * math.cos(a), cy + (r - 6.5 * s) * math.sin(a)
        # A rounded pad across the end of the grip, reaching into the C.
        draw.rounded_rectangle((px - 9 * s, py - 9.5 * s, px + 19 * s, py + 9.5 * s), radius=round(8 * s), fill=255)


def waves(draw, s):
    """Two sound waves to the upper right of the handset."""
    cx, cy = 58 * s, 66 * s
    for r, w in ((30, 7), (46, 7)):
        rr = r * s
        draw.arc((cx - rr, cy - rr, cx + rr, cy + rr), -50, 10, fill=255, width=round(w * s))


def make_icon():
    big = SIZE * SS
    # Background: rounded square with a vertical gradient and a faint rim.
    mask = Image.new("L", (big, big), 0)
    ImageDraw.Draw(mask).rounded_rectangle((4 * SS, 4 * SS, big - 4 * SS - 1, big - 4 * SS - 1),
                                           radius=26 * SS, fill=255)
    icon = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    bg = gradient(big, big, ACCENT_LIGHT, ACCENT_DARK)
    bg.putalpha(mask)
    icon.alpha_composite(bg)
    # The glyph in white.
    glyph = Image.new("L", (big, big), 0)
    d = ImageDraw.Draw(glyph)
    handset(d, SS)
    waves(d, SS)
    layer = Image.new("RGBA", (big, big), WHITE + (0,))
    layer.putalpha(glyph)
    icon.alpha_composite(layer)
    return icon.convert("RGBa").resize((SIZE, SIZE), Image.Resampling.BOX).convert("RGBA")


def _hex(c):
    return "#%02x%02x%02x" % c


def _arc(cx, cy, r, a0, a1):
    """SVG path of a circle arc from angle a0 to a1 [degrees, clockwise from
    3 o'clock, as Pillow counts them]."""
    p0 = (cx + r * math.cos(math.radians(a0)), cy + r * math.sin(math.radians(a0)))
    p1 = (cx + r * math.cos(math.radians(a1)), cy + r * math.sin(math.radians(a1)))
    large = 1 if (a1 - a0) % 360 > 180 else 0
    return "M %.2f %.2f A %.2f %.2f 0 %d 1 %.2f %.2f" % (p0 + (r, r, large) + p1)


def make_svg():
    """The icon's shapes as SVG, in the 128-unit square of the PNG. Pillow
    draws a wide arc inward from its radius; SVG strokes are centred, so each
    stroke's radius is the arc's less half its width."""
    parts = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">',
        '  <title>Callisk</title>',
        '  <defs>',
        '    <linearGradient id="bg" x1="0" y1="4" x2="0" y2="124" gradientUnits="userSpaceOnUse">',
        '      <stop offset="0" stop-color="%s"/>' % _hex(ACCENT_LIGHT),
        '      <stop offset="1" stop-color="%s"/>' % _hex(ACCENT_DARK),
        '    </linearGradient>',
        '  </defs>',
        '  <rect x="4" y="4" width="120" height="120" rx="26" fill="url(#bg)"/>',
        '  <g fill="none" stroke="#ffffff">',
        '    <path d="%s" stroke-width="13"/>' % _arc(56, 66, 31 - 6.5, 112, 248),
    ]
    for r, w in ((30, 7), (46, 7)):
        parts.append('    <path d="%s" stroke-width="%d"/>' % (_arc(58, 66, r - w / 2, -50, 10), w))
    parts.append('  </g>')
    parts.append('  <g fill="#ffffff">')
    for ang in (112, 248):
        a = math.radians(ang)
        px, py = 56 + (31 - 6.5) * math.cos(a), 66 + (31 - 6.5) * math.sin(a)
        parts.append('    <rect x="%.2f" y="%.2f" width="28" height="19" rx="8"/>' % (px - 9, py - 9.5))
    parts.append('  </g>')
    parts.append('</svg>')
    return "\n".join(parts) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "callisk.png")
    svg = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "callisk.svg")
    make_icon().save(out, optimize=True)
    print("wrote", os.path.normpath(out))
    with open(svg, "w") as f:
        f.write(make_svg())
    print("wrote", os.path.normpath(svg))


if __name__ == "__main__":
    main()
