#!/usr/bin/env python3
"""Writes a 600-dpi page of printed words for the OCR tests, and where each word's ink lies.

usage: make_text_page.py PAGE WORDS.tsv [WIDTH HEIGHT]

PAGE is written as PNG or PNM by its extension; WIDTH and HEIGHT in 600-dpi pixels (default
2400 x 1500, 4 x 2.5 inches); a larger page gets the text again until it is full. The words are set in DejaVu Sans at 11 pt on white, in lines; WORDS.tsv gets one line per
word: the word, then the left, top, right and bottom of its ink in 600-dpi pixels (right and
bottom exclusive), found from the rendered pixels themselves.
"""
import sys

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
DPI = 600
POINTS = 11
WIDTH, HEIGHT = 2400, 1500  # 4 x 2.5 inches
MARGIN = 150
TEXT = (
    "People scan to keep and find things: a contract they will search for next year, "
    "a stack of receipts from the market, two letters and old photographs from a summer "
    "by the sea. The scanner reads every page at three hundred dots per inch, finds the "
    "words and hides them under the picture, so that a reader can search the document "
    "and select each word where it was printed."
)


def main():
    page_path, words_path = sys.argv[1], sys.argv[2]
    width, height = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else (WIDTH, HEIGHT)
    font = ImageFont.truetype(FONT, round(POINTS * DPI / 72))
    page = Image.new("L", (width, height), 255)
    draw = ImageDraw.Draw(page)
    space = draw.textlength(" ", font=font)
    line_height = round(POINTS * DPI / 72 * 1.6)
    x, baseline = MARGIN, MARGIN + line_height
    boxes = []
    words = TEXT.split()
    for i in range(1000000):
        word = words[i % len(words)]
        advance = draw.textlength(word, font=font)
        if x + advance > width - MARGIN:
            x, baseline = MARGIN, baseline + line_height
        if baseline > height - MARGIN:
            break
        # The word alone on a blank tile: its ink box from the pixels.
        tile = Image.new("L", (round(advance) + 200, line_height * 2), 0)
        ImageDraw.Draw(tile).text((100, line_height), word, font=font, fill=255, anchor="ls")
        left, top, right, bottom = tile.getbbox()
        dx, dy = round(x) - 100, baseline - line_height
        draw.text((round(x), baseline), word, font=font, fill=0, anchor="ls")
        boxes.append((word, left + dx, top + dy, right + dx, bottom + dy))
        x += advance + space
    page.convert("RGB").save(page_path, dpi=(DPI, DPI))
    with open(words_path, "w") as out:
        for word, left, top, right, bottom in boxes:
            out.write(f"{word}\t{left}\t{top}\t{right}\t{bottom}\n")


if __name__ == "__main__":
    main()
