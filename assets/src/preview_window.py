#!/usr/bin/python3
"""preview_window.py -- composes Callisk's window from its pictures.

A design aid for make_pictures.py: paints the normal view, the open
pull-down, the incoming-call dialog and the configuration view the way the
window lays them out, with sample text in DejaVu Sans 10, and writes one
PNG per view plus a side-by-side sheet (2x) into the folder given (default
/tmp/callisk-preview).
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
PICS = os.path.join(HERE, "..", "pictures")
FONT = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                          10)
INK = (0, 0, 0, 255)
BAR = (47, 111, 255, 255)
HIGHLIGHT = (204, 204, 204, 255)


def pic(n):
    return Image.open(os.path.join(PICS, "pic%02d.png" % n)).convert("RGBA")


def put(win, n, x, y, w, h):
    p = pic(n)
    if p.size != (w, h):
        p = p.resize((w, h))
    win.alpha_composite(p, (x, y))


def text(win, x, y, s):
    # the y of a text is its top; the baseline lies 10 pixels lower
    ImageDraw.Draw(win).text((x, y + 10), s, font=FONT, fill=INK,
                             anchor="ls")


def field(win, rect, s, focused, secret=False):
    x, y, w, h = rect
    if secret:
        s = "*" * len(s)
    s = s[-15:]
    if focused:
        s += "<   "
    text(win, x + 5, y + 2, s)


def bar(win, rect, frac):
    l, t, r, b = rect
    right = int(l + (r - l) * frac)
    ImageDraw.Draw(win).rectangle((l, t, right - 1, b - 1), fill=BAR)


LOG = ["Calling bob.example.net", "Ringing...", "Connected to bob",
       "Speakerphone mode", "Listening on port 2644"]


def normal(call_pic=2, talk_pic=5, pulldown=False, dialog=False,
           pressed=None):
    win = Image.new("RGBA", (204, 307))
    put(win, 0, 0, 0, 204, 307)
    if dialog:
        put(win, 12, 5, 8, 194, 63)
        text(win, 74, 25, "Alice <10.0.0.7>")
    bar(win, (33, 138, 128, 141), 0.62)
    bar(win, (33, 158, 128, 161), 0.35)
    put(win, 1 if pressed == 0 else call_pic, 144, 128, 50, 21)
    put(win, 1 if pressed == 1 else talk_pic, 144, 154, 50, 21)
    if pulldown:
        put(win, 9, 165, 96, 22, 19)
        put(win, 10, 35, 114, 152, 72)
        callers = ["Alice <10.0.0.7>", "bob.example.net", "Carol", ""]
        for r, name in enumerate(callers):
            if r == 1:
                ImageDraw.Draw(win).rectangle(
                    (37, 114 + 5 + 17 * r, 35 + 148 - 1, 114 + 5 + 17 * r + 11),
                    fill=HIGHLIGHT)
            text(win, 40, 114 + 5 + 17 * r, name or " " * 20)
    else:
        put(win, 8, 165, 96, 22, 19)
    field(win, (10, 95, 125, 21), "bob.example.net:2644", True)
    put(win, 6, 79, 283, 50, 21)
    if dialog:
        put(win, 13, 65, 45, 50, 21)
        put(win, 14, 135, 45, 50, 21)
    for i, line in enumerate(LOG):
        text(win, 15, 204 + 14 * i, line)
    return win


def config():
    win = Image.new("RGBA", (204, 307))
    put(win, 11, 0, 0, 204, 307)
    field(win, (16, 112, 146, 23), "Dave", False)
    field(win, (16, 148, 146, 23), "sesame", False, secret=True)
    field(win, (16, 184, 146, 23), "2644", True)
    field(win, (16, 220, 146, 23), "locator.example.org", False)
    put(win, 7, 87, 249, 50, 21)
    put(win, 15, 79, 283, 50, 21)
    return win


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "/tmp/callisk-preview"
    os.makedirs(out, exist_ok=True)
    views = {
        "normal": normal(),
        "pulldown": normal(pulldown=True),
        "dialog": normal(call_pic=3, talk_pic=4, dialog=True),
        "config": config(),
    }
    normal(pressed=0).save(os.path.join(out, "pressed.png"))
    for name, img in views.items():
        img.save(os.path.join(out, name + ".png"))
    sheet = Image.new("RGBA", (4 * 204 + 5 * 12, 307 + 24), (90, 96, 110, 255))
    for i, img in enumerate(views.values()):
        sheet.alpha_composite(img, (12 + i * 216, 12))
    sheet.resize((sheet.width * 2, sheet.height * 2),
                 Image.Resampling.NEAREST).save(os.path.join(out, "sheet.png"))
    # all buttons side by side at 4x
    strip = Image.new("RGBA", (8 + 15 * 58, 40), (240, 242, 246, 255))
    x = 4
    for n in (1, 2, 3, 4, 5, 6, 7, 13, 14, 15, 8, 9):
        p = pic(n)
        strip.alpha_composite(p, (x, 8))
        x += p.width + 8
    strip.resize((strip.width * 3, strip.height * 3),
                 Image.Resampling.NEAREST).save(os.path.join(out,
                                                             "buttons.png"))


if __name__ == "__main__":
    main()
