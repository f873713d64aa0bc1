#!/usr/bin/python3
"""make_pictures.py -- draws the seventeen pictures of Callisk's window.

Writes assets/pictures/pic00.png ... pic16.png and, for screens at twice the
density, pic00@2x.png ... pic16@2x.png (or into the folder given as the first
argument). Every picture is drawn at the exact pixel size it is shown at, so
nothing is scaled when the window paints it (sizes at 1x; 2x doubles them):

    0   normal view background        204 x 307
    1   pressed button face            50 x 21
    2-7 Call, Hang up, Push to talk, Speaker, Settings, Set key  (50 x 21)
    8,9 pull-down chevron, closed and open                       (22 x 19)
    10  pull-down list background     152 x 72
    11  configuration view background 204 x 307
    12  incoming-call dialog          194 x 63
    13,14 Accept, Reject                                         (50 x 21)
    15  Done (configuration button in the configuration view)   (50 x 21)
    16  End room (call button while the conference room is open) (50 x 21)

Shapes are drawn four times larger and reduced with a box filter, which
gives smooth edges; text is drawn afterwards at its final size with the
hinted DejaVu fonts so that 8 to 9 pixel labels stay sharp.

The window draws its own text in DejaVu Sans 10 in near-black on top of
pictures 0, 10, 11 and 12, so every place that text lands (the fields, the
log panel, the list rows, the caller line of the dialog) is kept light.

Needs Python 3 with Pillow (Debian: python3-pil) and the DejaVu fonts
(fonts-dejavu-core, fonts-dejavu-extra for the condensed faces).
"""

import math
import os
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

SS = 4  # supersampling factor for shapes
SCALE = 1  # pixels per window unit of the pictures being drawn (1 or 2)

FONT_DIR = "/usr/share/fonts/truetype/dejavu/"

# --- palette -------------------------------------------------------------

INK = (30, 38, 52)  # titles
TEXT = (52, 62, 80)  # labels on neutral buttons
MUTED = (104, 115, 135)  # small captions
LINE = (212, 218, 228)  # card borders
FIELD_LINE = (176, 187, 204)  # text field borders
BG_TOP = (247, 248, 251)
BG_BOTTOM = (231, 235, 242)
CARD = (255, 255, 255)
PANEL = (252, 253, 255)  # log panel, a touch off white
TRACK = (223, 229, 238)  # amplitude bar track (the bars erase to this)
ACCENT = (47, 111, 237)
ACCENT_DARK = (33, 86, 196)
ACCENT_LIGHT = (74, 136, 250)
GREEN = (34, 160, 96)
GREEN_LIGHT = (52, 184, 114)
GREEN_DARK = (24, 128, 76)
RED = (220, 64, 70)
RED_LIGHT = (238, 90, 94)
RED_DARK = (182, 44, 52)
WHITE = (255, 255, 255)
AMBER = (214, 128, 18)
AMBER_LIGHT = (240, 158, 44)
AMBER_DARK = (170, 96, 10)

# Where the window puts things (window coordinates x, y, w, h unless noted).
FIELD_NAME = (10, 95, 125, 21)
PULLDOWN = (165, 96, 22, 19)
BAR_IN = (33, 138, 128, 141)  # left, top, right, bottom
BAR_OUT = (33, 158, 128, 161)
CONFIG_FIELDS = [(16, 112, 146, 23), (16, 148, 146, 23), (16, 184, 146, 23),
                 (16, 220, 146, 23)]
SETKEY_BTN = (87, 249, 50, 21)
DIALOG = (5, 8, 194, 63)


def font(name, size):
    """The font at size window units, that is size x SCALE pixels."""
    return ImageFont.truetype(FONT_DIR + name, size * SCALE)


def sans(size):
    return font("DejaVuSans.ttf", size)


def bold(size):
    return font("DejaVuSans-Bold.ttf", size)


def cond(size):
    return font("DejaVuSansCondensed.ttf", size)


def cond_bold(size):
    return font("DejaVuSansCondensed-Bold.ttf", size)


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def rgba(c, a=255):
    return (c[0], c[1], c[2], a)


# --- drawing at 4x -------------------------------------------------------


class Canvas:
    """An RGBA picture whose shapes are drawn at SS times its size.

    Coordinates passed in are window units of the final picture (floats
    allowed); the picture is SCALE pixels per unit.
    Each shape is drawn on its own layer and composited, so translucent
    colours blend with what lies below instead of replacing it.
    """

    def __init__(self, w, h):
        self.w, self.h = w, h
        self.k = SS * SCALE  # big pixels per unit
        self.big = Image.new("RGBA", (w * self.k, h * self.k), (0, 0, 0, 0))

    def s(self, box):
        return [round(v * self.k) for v in box]

    def _mask(self):
        return Image.new("L", self.big.size, 0)

    def composite(self, layer):
        self.big.alpha_composite(layer)

    def paint(self, mask, colour, alpha=255):
        """Paints colour through an L mask (scaled by alpha)."""
        layer = Image.new("RGBA", self.big.size, rgba(colour, 0))
        if alpha != 255:
            mask = mask.point(lambda v: v * alpha // 255)
        layer.putalpha(mask)
        self.composite(layer)

    def paint_image(self, mask, image):
        layer = image.copy()
        layer.putalpha(mask)
        self.composite(layer)

    def rrect_mask(self, box, r):
        m = self._mask()
        x0, y0, x1, y1 = self.s(box)
        ImageDraw.Draw(m).rounded_rectangle((x0, y0, x1 - 1, y1 - 1),
                                            radius=round(r * self.k), fill=255)
        return m

    def rrect(self, box, r, fill, alpha=255):
        self.paint(self.rrect_mask(box, r), fill, alpha)

    def vgradient(self, top, bottom, y0=0, y1=None):
        """A full-size image filled with a vertical gradient from y0 to y1."""
        y1 = self.h if y1 is None else y1
        img = Image.new("RGBA", self.big.size)
        d = ImageDraw.Draw(img)
        H = self.big.size[1]
        for y in range(H):
            t = (y / self.k - y0) / max(1e-6, (y1 - y0))
            t = min(1.0, max(0.0, t))
            d.line((0, y, self.big.size[0], y), fill=rgba(mix(top, bottom, t)))
        return img

    def rrect_gradient(self, box, r, top, bottom):
        self.paint_image(self.rrect_mask(box, r),
                         self.vgradient(top, bottom, box[1], box[3]))

    def framed(self, box, r, border, fill, width=1.0, fill_bottom=None):
        """A rounded rectangle with a border of the given width."""
        self.rrect(box, r, border)
        inner = (box[0] + width, box[1] + width, box[2] - width,
                 box[3] - width)
        if fill_bottom:
            self.rrect_gradient(inner, max(0, r - width), fill, fill_bottom)
        else:
            self.rrect(inner, max(0, r - width), fill)

    def shadow(self, box, r, blur, colour=(20, 30, 50), alpha=40, dy=1.0):
        m = self.rrect_mask((box[0], box[1] + dy, box[2], box[3] + dy), r)
        m = m.filter(ImageFilter.GaussianBlur(blur * self.k))
        self.paint(m, colour, alpha)

    def stroke_mask(self, fn):
        """Runs fn(draw, s) on a fresh mask; s scales a length to big pixels."""
        m = self._mask()
        fn(ImageDraw.Draw(m), lambda v: v * self.k)
        return m

    def finish(self):
        """Reduces to the final size (premultiplied, so edges stay clean)."""
        small = self.big.convert("RGBa").resize((self.w * SCALE, self.h * SCALE),
                                                Image.Resampling.BOX)
        return small.convert("RGBA")


# --- text at final size --------------------------------------------------


def text_centered(img, box, label, fnt, colour):
    """Draws label centred in box, the caps centred vertically."""
    x0, y0, x1, y1 = (v * SCALE for v in box)
    width = fnt.getlength(label)
    cap = fnt.getbbox("H", anchor="ls")  # top of a capital above baseline
    cap_h = -cap[1]
    x = round((x0 + x1 - width) / 2)
    base = round((y0 + y1 + cap_h) / 2)
    text_at(img, (x / SCALE, base / SCALE), label, fnt, colour)


def text_squeezed(img, box, label, font_name, size, colour, squeeze):
    """Like text_centered, narrowed to squeeze of its width.

    For a label too long for its button at the common size: it is drawn
    four times larger and reduced, so it keeps the height of the others.
    """
    x0, y0, x1, y1 = (v * SCALE for v in box)
    fnt = font(font_name, size * SS)
    cap_h = -fnt.getbbox("H", anchor="ls")[1]
    width = fnt.getlength(label)
    layer = Image.new("L", (round((x1 - x0) * SS / squeeze), (y1 - y0) * SS))
    base = ((y1 - y0) * SS + cap_h) / 2
    ImageDraw.Draw(layer).text(((layer.width - width) / 2, base), label,
                               font=fnt, fill=255, anchor="ls")
    mask = layer.resize((x1 - x0, y1 - y0), Image.Resampling.BOX)
    paint = Image.new("RGBA", mask.size, rgba(colour))
    paint.putalpha(mask)
    img.alpha_composite(paint, (x0, y0))


def text_at(img, xy, label, fnt, colour, anchor="ls", spacing=0.0):
    """label at xy (window units) in fnt (already at SCALE)."""
    d = ImageDraw.Draw(img)
    x, y = xy[0] * SCALE, xy[1] * SCALE
    if SCALE == 1:
        x, y = xy  # as given, so that the 1x pictures stay as they were
    if not spacing:
        d.text((x, y), label, font=fnt, fill=rgba(colour), anchor=anchor)
        return
    spacing *= SCALE
    if anchor[0] == "r":
        total = sum(fnt.getlength(ch) + spacing for ch in label) - spacing
        x -= total
    for ch in label:
        d.text((round(x), y), ch, font=fnt, fill=rgba(colour),
               anchor="l" + anchor[1])
        x += fnt.getlength(ch) + spacing


def caption(img, xy, label, colour=MUTED, anchor="ls"):
    """Small letter-spaced capitals used for section labels."""
    text_at(img, xy, label.upper(), bold(7), colour, anchor, spacing=0.6)


# --- icons (drawn into a mask at 4x) --------------------------------------


def handset(d, s, cx, cy, size, fill=255):
    """A telephone handset centred at (cx, cy), about size across.

    The handset is a quarter ring around its top-right corner: the earpiece
    at the top left, the mouthpiece at the bottom right, the grip between
    them thinner than the two ends.
    """
    outer = 1.0
    pts_out, pts_in = [], []
    steps = 40
    for i in range(steps + 1):
        u = 0.03 + 0.94 * i / steps  # 0 at the mouthpiece, 1 at the earpiece
        a = math.radians(90 + 90 * u)
        edge = min(u, 1 - u)  # distance from the nearer end
        k = max(0.0, min(1.0, (edge - 0.20) / 0.12))
        k = k * k * (3 - 2 * k)
        thick = 0.40 - 0.18 * k
        pts_out.append((outer * math.cos(a), outer * math.sin(a)))
        pts_in.append(((outer - thick) * math.cos(a),
                       (outer - thick) * math.sin(a)))
    pts = pts_out + pts_in[::-1]
    xs = [p[0] for p in pts]
    ys = [p[1] for p in pts]
    span = max(max(xs) - min(xs), max(ys) - min(ys))
    mx, my = (max(xs) + min(xs)) / 2, (max(ys) + min(ys)) / 2
    k = size / span
    d.polygon([(s(cx + (x - mx) * k), s(cy + (y - my) * k)) for x, y in pts],
              fill=fill)


def microphone(d, s, cx, cy, size, fill=255, width=1.4):
    w = size * 0.36
    top, bottom = cy - size * 0.50, cy + size * 0.12
    d.rounded_rectangle([s(cx - w / 2), s(top), s(cx + w / 2), s(bottom)],
                        radius=round(s(w / 2)), fill=fill)
    r = size * 0.34
    ay = cy - size * 0.06
    d.arc([s(cx - r), s(ay - r), s(cx + r), s(ay + r)], 0, 180, fill=fill,
          width=round(s(width)))
    d.line([s(cx), s(ay + r), s(cx), s(cy + size * 0.46)], fill=fill,
           width=round(s(width)))
    d.line([s(cx - size * 0.2), s(cy + size * 0.46), s(cx + size * 0.2),
            s(cy + size * 0.46)], fill=fill, width=round(s(width)))


def speaker(d, s, cx, cy, size, fill=255, width=1.4):
    x0 = cx - size * 0.48
    d.polygon([(s(x0), s(cy - size * 0.15)), (s(x0 + size * 0.2),
                                               s(cy - size * 0.15)),
               (s(x0 + size * 0.46), s(cy - size * 0.40)),
               (s(x0 + size * 0.46), s(cy + size * 0.40)),
               (s(x0 + size * 0.2), s(cy + size * 0.15)),
               (s(x0), s(cy + size * 0.15))], fill=fill)
    wx = x0 + size * 0.46
    for r in (size * 0.22, size * 0.44):
        d.arc([s(wx - r), s(cy - r), s(wx + r), s(cy + r)], -50, 50,
              fill=fill, width=round(s(width)))


def gear(d, s, cx, cy, size, fill=255, hole=0):
    teeth = 8
    ro, ri = size * 0.5, size * 0.36
    pts = []
    for i in range(teeth * 4):
        a = 2 * math.pi * (i - 0.5) / (teeth * 4)
        rr = ro if (i % 4) in (0, 1) else ri
        pts.append((s(cx + rr * math.cos(a)), s(cy + rr * math.sin(a))))
    d.polygon(pts, fill=fill)
    rc = size * 0.38
    d.ellipse([s(cx - rc), s(cy - rc), s(cx + rc), s(cy + rc)], fill=fill)
    rh = size * 0.15
    d.ellipse([s(cx - rh), s(cy - rh), s(cx + rh), s(cy + rh)], fill=hole)


def chevron(d, s, cx, cy, size, up=False, fill=255, width=1.8):
    h = size * 0.28 * (-1 if up else 1)
    pts = [(s(cx - size / 2), s(cy - h)), (s(cx), s(cy + h)),
           (s(cx + size / 2), s(cy - h))]
    d.line(pts, fill=fill, width=round(s(width)), joint="curve")
    rr = s(width) / 2
    for x, y in (pts[0], pts[2]):
        d.ellipse([x - rr, y - rr, x + rr, y + rr], fill=fill)


# --- buttons -------------------------------------------------------------

BTN_W, BTN_H = 50, 21
BTN_R = 6


def button(top, bottom, border, label, label_colour, fnt=None, squeeze=1.0):
    """A raised rounded 50 x 21 button face with a centred label."""
    c = Canvas(BTN_W, BTN_H)
    c.shadow((0.5, 0.5, BTN_W - 0.5, BTN_H - 1), BTN_R, 0.6, alpha=60,
             dy=0.8)
    c.framed((0, 0, BTN_W, BTN_H - 1), BTN_R, border, top, 1.0, bottom)
    # a faint highlight along the top edge
    c.paint(c.rrect_mask((1, 1, BTN_W - 1, 2.2), 1), WHITE, 70)
    img = c.finish()
    if label and squeeze != 1.0:
        text_squeezed(img, (0, 0, BTN_W, BTN_H - 1), label,
                      "DejaVuSansCondensed-Bold.ttf", 9, label_colour, squeeze)
    elif label:
        text_centered(img, (0, 0, BTN_W, BTN_H - 1), label,
                      fnt or cond_bold(9), label_colour)
    return img


def neutral_button(label):
    return button(WHITE, (238, 241, 246), (188, 196, 210), label, TEXT)


def pressed_button():
    c = Canvas(BTN_W, BTN_H)
    c.framed((0, 1, BTN_W, BTN_H), BTN_R, (150, 160, 178), (196, 203, 215),
             1.0, (214, 220, 229))
    # inner shadow along the top
    m = c.rrect_mask((1, 2, BTN_W - 1, BTN_H - 1), BTN_R - 1)
    top_band = c.rrect_mask((1, 2, BTN_W - 1, 4.5), 2)
    top_band = top_band.filter(ImageFilter.GaussianBlur(0.8 * c.k))
    c.paint(ImageChops.multiply(m, top_band), (90, 100, 120), 60)
    return c.finish()


def pulldown(open_):
    w, h = PULLDOWN[2], PULLDOWN[3]
    c = Canvas(w, h)
    if open_:
        c.framed((0, 0, w, h), 5, ACCENT_DARK, (226, 235, 253), 1.0,
                 (214, 226, 252))
        colour = ACCENT_DARK
    else:
        c.shadow((0.5, 0.5, w - 0.5, h - 1), 5, 0.6, alpha=60, dy=0.8)
        c.framed((0, 0, w, h - 1), 5, (188, 196, 210), WHITE, 1.0,
                 (238, 241, 246))
        colour = TEXT
    m = c.stroke_mask(lambda d, s: chevron(d, s, w / 2, (h - 1) / 2 + 0.3,
                                           8.5, up=open_, width=1.7))
    c.paint(m, colour)
    return c.finish()


def pulldown_list():
    w, h = 152, 72
    c = Canvas(w, h)
    c.framed((0, 0, w, h), 6, (168, 178, 196), WHITE)
    # faint rules between the four rows (rows of 17 from y 5, 12 high text)
    for r in range(1, 4):
        y = 5 + 17 * r - 2.5
        c.rrect((8, y, w - 8, y + 1), 0, (232, 236, 242))
    return c.finish()


# --- backgrounds ---------------------------------------------------------

W, H = 204, 307


def background_base():
    c = Canvas(W, H)
    c.paint_image(Image.new("L", c.big.size, 255),
                  c.vgradient(BG_TOP, BG_BOTTOM))
    return c


def text_field(c, rect, r=4):
    """The box of a one-line text field.

    The window draws a field's text from 2 pixels below the top of its
    rectangle, 12 pixels high; the box is 20 high whatever the rectangle,
    so the text sits in its middle (the rest of the rectangle still takes
    the click).
    """
    x, y, w, _ = rect
    h = 20
    c.shadow((x, y, x + w, y + h), r, 0.8, alpha=25, dy=0.6)
    c.framed((x, y, x + w, y + h), r, FIELD_LINE, WHITE)
    # a whisper of inner shadow at the top so the box reads as a field
    c.rrect((x + 1, y + 1, x + w - 1, y + 2), 1, (236, 239, 244))


def card(c, box, r=8, fill=CARD, border=LINE, shadow=True):
    if shadow:
        c.shadow(box, r, 1.6, alpha=22, dy=1.0)
    c.framed(box, r, border, fill)


def logo(c, x, y, size):
    """The app mark: a blue rounded square holding a white handset."""
    c.shadow((x, y, x + size, y + size), size * 0.28, 1.2, colour=ACCENT_DARK,
             alpha=60, dy=1.0)
    c.rrect_gradient((x, y, x + size, y + size), size * 0.28, ACCENT_LIGHT,
                     ACCENT)
    m = c.stroke_mask(lambda d, s: handset(d, s, x + size / 2,
                                           y + size / 2 + 0.5, size * 0.56))
    c.paint(m, WHITE)


def normal_background():
    c = background_base()

    # Title block (the incoming-call dialog covers y 8..71 while shown).
    logo(c, 14, 22, 30)

    # Name field, with its recent-caller chevron drawn on top of us.
    text_field(c, FIELD_NAME)

    # Levels card behind the two amplitude bars.
    card(c, (10, 123, 137, 178), r=8)
    for (l, t, r, b) in (BAR_IN, BAR_OUT):
        c.rrect((l - 2, t - 2, r + 2, b + 2), 3.5, TRACK)
        c.rrect((l, t, r, b), 0, TRACK)
    mic = c.stroke_mask(lambda d, s: microphone(d, s, 22, 139.5, 11,
                                                width=1.3))
    c.paint(mic, MUTED)
    spk = c.stroke_mask(lambda d, s: speaker(d, s, 22.5, 159.5, 11,
                                             width=1.3))
    c.paint(spk, MUTED)

    # Log panel: five lines at x 15, y 204..272.
    card(c, (10, 186, 194, 278), r=8, fill=PANEL)

    img = c.finish()
    text_at(img, (52, 38), "Callisk", bold(17), INK)
    text_at(img, (53, 50), "voice calls", sans(8), MUTED)
    caption(img, (11, 90), "Name or address")
    caption(img, (187, 90), "Recent", anchor="rs")
    caption(img, (33, 134), "Mic")
    caption(img, (33, 154), "Speaker")
    caption(img, (15, 197), "Activity")
    return img


def config_background():
    c = background_base()
    # Title block, higher than the normal view's: below it the window draws
    # the microphone and loudspeaker choosers (y 42 and 57) and the "Start
    # at login" box (y 75), above the card.
    x, y, size = 14, 8, 30
    c.shadow((x, y, x + size, y + size), size * 0.28, 1.2, colour=(60, 70, 90),
             alpha=50, dy=1.0)
    c.rrect_gradient((x, y, x + size, y + size), size * 0.28, (112, 124, 146),
                     (84, 96, 118))
    m = c.stroke_mask(lambda d, s: gear(d, s, x + size / 2, y + size / 2,
                                        size * 0.56))
    c.paint(m, WHITE)
    hole = c.stroke_mask(lambda d, s: d.ellipse(
        [s(x + size / 2 - size * 0.085), s(y + size / 2 - size * 0.085),
         s(x + size / 2 + size * 0.085), s(y + size / 2 + size * 0.085)],
        fill=255))
    c.paint(hole, (96, 108, 130))

    card(c, (10, 92, 194, 278), r=8)
    for rect in CONFIG_FIELDS:
        text_field(c, rect)

    img = c.finish()
    text_at(img, (52, 24), "Settings", bold(17), INK)
    text_at(img, (53, 36), "Callisk", sans(8), MUTED)
    labels = ["Name", "Key", "Port", "Locator"]
    for (fx, fy, _, _), label in zip(CONFIG_FIELDS, labels):
        caption(img, (fx + 1, fy - 4), label)
    # the set-key button sits at (87, 249); its label to the left of it
    text_at(img, (17, SETKEY_BTN[1] + 14), "Push-to-talk key", cond(9), TEXT)
    return img


def dialog():
    w, h = DIALOG[2], DIALOG[3]
    c = Canvas(w, h)
    c.shadow((1, 1, w - 1, h - 1), 8, 1.2, alpha=70, dy=1.0)
    c.framed((0, 0, w, h - 1), 8, (170, 180, 198), WHITE)
    # accent strip on the left holding the ringing phone
    c.rrect((1, 1, 56, h - 2), 7, (232, 246, 238))
    c.rrect((40, 1, 56, h - 2), 0, (232, 246, 238))
    c.rrect((56, 1, 57, h - 2), 0, (214, 234, 222))
    cx, cy, r = 28.5, 31, 16
    c.shadow((cx - r, cy - r, cx + r, cy + r), r, 1.0, colour=GREEN_DARK,
             alpha=70, dy=1.0)
    c.rrect_gradient((cx - r, cy - r, cx + r, cy + r), r, GREEN_LIGHT, GREEN)
    m = c.stroke_mask(lambda d, s: handset(d, s, cx, cy + 0.5, r * 1.05))
    c.paint(m, WHITE)
    # ringing waves
    waves = c.stroke_mask(lambda d, s: [
        d.arc([s(cx - rr), s(cy - rr), s(cx + rr), s(cy + rr)], a0, a1,
              fill=255, width=round(s(1.3)))
        for rr in (r + 3.5, r + 6.5) for (a0, a1) in ((-70, -20),
                                                       (200, 250))])
    c.paint(waves, GREEN)
    img = c.finish()
    caption(img, (69, 12), "Incoming call", colour=MUTED)
    return img


# --- main ----------------------------------------------------------------


def build():
    return {
        0: normal_background(),
        1: pressed_button(),
        2: button(GREEN_LIGHT, GREEN, GREEN_DARK, "Call", WHITE),
        3: button(RED_LIGHT, RED, RED_DARK, "Hang up", WHITE),
        4: button(ACCENT_LIGHT, ACCENT, ACCENT_DARK, "Push to talk", WHITE,
                  squeeze=0.82),
        5: neutral_button("Speaker"),
        6: neutral_button("Settings"),
        7: neutral_button("Set key"),
        8: pulldown(False),
        9: pulldown(True),
        10: pulldown_list(),
        11: config_background(),
        12: dialog(),
        13: button(GREEN_LIGHT, GREEN, GREEN_DARK, "Accept", WHITE),
        14: button(RED_LIGHT, RED, RED_DARK, "Reject", WHITE),
        15: button(ACCENT_LIGHT, ACCENT, ACCENT_DARK, "Done", WHITE),
        16: button(AMBER_LIGHT, AMBER, AMBER_DARK, "End room", WHITE,
                   squeeze=0.9),
    }


def main():
    global SCALE
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        here, "..", "pictures")
    os.makedirs(out, exist_ok=True)
    for SCALE, suffix in ((1, ""), (2, "@2x")):
        for n, img in build().items():
            if img.getchannel("A").getextrema() == (255, 255):
                img = img.convert("RGB")  # the two backgrounds are opaque
            img.save(os.path.join(out, "pic%02d%s.png" % (n, suffix)), optimize=True)


if __name__ == "__main__":
    main()
