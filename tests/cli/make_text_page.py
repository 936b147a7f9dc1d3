#!/usr/bin/env python3
"""Writes a 600-dpi page of printed words for the OCR tests, and where each word's ink lies.

usage: make_text_page.py PAGE.png WORDS.tsv

The words are set in DejaVu Sans at 11 pt on white, in lines; WORDS.tsv gets one line per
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
    font = ImageFont.truetype(FONT, round(POINTS * DPI / 72))
    page = Image.new("L", (WIDTH, HEIGHT), 255)
    draw = ImageDraw.Draw(page)
    space = draw.textlength(" ", font=font)
    line_height = round(POINTS * DPI / 72 * 1.6)
    x, baseline = MARGIN, MARGIN + line_height
    boxes = []
    for word in TEXT.split():
        width = draw.textlength(word, font=font)
        if x + width > WIDTH - MARGIN:
            x, baseline = MARGIN, baseline + line_height
        if baseline > HEIGHT - MARGIN:
            break
        # The word alone on a blank tile: its ink box from the pixels.
        tile = Image.new("L", (WIDTH, HEIGHT), 0)
        ImageDraw.Draw(tile).text((x, baseline), word, font=font, fill=255, anchor="ls")
        left, top, right, bottom = tile.getbbox()
        draw.text((x, baseline), word, font=font, fill=0, anchor="ls")
        boxes.append((word, left, top, right, bottom))
        x += width + space
    page.convert("RGB").save(page_path, dpi=(DPI, DPI))
    with open(words_path, "w") as out:
        for word, left, top, right, bottom in boxes:
            out.write(f"{word}\t{left}\t{top}\t{right}\t{bottom}\n")


if __name__ == "__main__":
    main()
