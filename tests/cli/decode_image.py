#!/usr/bin/python3
# Decodes an image with Pillow (a reader independent of the tool's encoders) and writes it as a
# binary PNM for the tests; prints the format, the compression and the resolution.
import sys

from PIL import Image

image = Image.open(sys.argv[1])
image.load()
info = image.info
dpi = info.get("dpi", (0, 0))
print("format=%s mode=%s compression=%s dpi=%g,%g" %
      (image.format, image.mode, info.get("compression", "none"), dpi[0], dpi[1]))
if image.mode not in ("1", "L", "RGB"):
    image = image.convert("RGB")
image.save(sys.argv[2], format="PPM")
