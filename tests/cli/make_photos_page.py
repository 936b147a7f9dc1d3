#!/usr/bin/env python3
"""Writes a 600-dpi page with photos laid on it, each turned and with a pale border, and what
each photo is: its picture straight and where its corners lie.

usage: make_photos_page.py PAGE.png PHOTOS.tsv DIR [single]

Each photo's straight picture goes to DIR/photo-N.png (600 dpi). PHOTOS.tsv gets one line per
photo: N, its angle in degrees (counter-clockwise as seen), its width and height, and its four
corners x y (top left, top right, bottom right, bottom left of the straight picture), all in
600-dpi pixels of the page. With `single`, one document-sized sheet instead of three photos.
"""
import math
import sys

from PIL import Image, ImageChops, ImageDraw

BORDER = (238, 234, 226)  # a pale border, the kind prints have

# Centre x, y, width, height (600-dpi pixels) and angle of each photo.
PHOTOS = [
    (1100, 1000, 1417, 945, 7.3),
    (3300, 1150, 1181, 1654, -9.6),
    (1900, 3200, 1890, 1260, 2.1),
]
SINGLE = [(2300, 3000, 3600, 4800, -3.4)]
PAGE = (4800, 4400)
SINGLE_PAGE = (4960, 6400)


def ramp(width, height, across, values):
    """A picture whose tone runs through `values(i)` along one axis."""
    if across:
        line = Image.frombytes("L", (width, 1), bytes(values(x) for x in range(width)))
    else:
        line = Image.frombytes("L", (1, height), bytes(values(y) for y in range(height)))
    return line.resize((width, height), Image.NEAREST)


def picture(n, width, height):
    """Smooth colours with a few large shapes inside a pale border."""
    red = ramp(width, height, True, lambda x: int(40 + 150 * x / width))
    green = ramp(width, height, False, lambda y: int(60 + 120 * y / height))
    if n % 2:
        span = width + height
        blue = ImageChops.add(ramp(width, height, True, lambda x: int(100 - 120 * x / span)),
                              ramp(width, height, False, lambda y: int(100 - 120 * y / span)))
    else:
        blue = ramp(width, height, True, lambda x: int(90 + 60 * x / width))
    img = Image.merge("RGB", (red, green, blue))
    draw = ImageDraw.Draw(img)
    draw.ellipse((width * 0.2, height * 0.25, width * 0.6, height * 0.75), fill=(200, 60, 40))
    draw.rectangle((width * 0.65, height * 0.15, width * 0.85, height * 0.55), fill=(30, 40, 110))
    border = max(30, min(width, height) // 14)
    draw.rectangle((0, 0, width - 1, border - 1), fill=BORDER)
    draw.rectangle((0, height - border, width - 1, height - 1), fill=BORDER)
    draw.rectangle((0, 0, border - 1, height - 1), fill=BORDER)
    draw.rectangle((width - border, 0, width - 1, height - 1), fill=BORDER)
    return img


def main():
    page_path, table_path, out_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    single = len(sys.argv) > 4 and sys.argv[4] == "single"
    photos = SINGLE if single else PHOTOS
    page = Image.new("RGB", SINGLE_PAGE if single else PAGE, (255, 255, 255))
    lines = []
    for n, (cx, cy, w, h, angle) in enumerate(photos, 1):
        img = picture(n, w, h)
        img.save(f"{out_dir}/photo-{n}.png", dpi=(600, 600))
        # Turned about its centre, counter-clockwise as seen, laid with its centre at cx, cy.
        mask = Image.new("L", (w, h), 255).rotate(angle, resample=Image.BICUBIC, expand=True)
        turned = img.rotate(angle, resample=Image.BICUBIC, expand=True)
        page.paste(turned, (round(cx - turned.width / 2), round(cy - turned.height / 2)), mask)
        ox = round(cx - turned.width / 2) + turned.width / 2
        oy = round(cy - turned.height / 2) + turned.height / 2
        a = math.radians(angle)
        corners = []
        for u, v in ((-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2), (-w / 2, h / 2)):
            corners += [ox + u * math.cos(a) + v * math.sin(a), oy - u * math.sin(a) + v * math.cos(a)]
        lines.append("\t".join(str(v) for v in [n, angle, w, h] + corners))
    page.save(page_path, dpi=(600, 600))
    with open(table_path, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
