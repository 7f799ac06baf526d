#!/usr/bin/env python3
"""Turns a terminal screen captured with colours (tmux capture-pane -e -p)
into an HTML page of the same characters and colours, for a picture of a
terminal program in the documentation:

    pane_html.py PANE.txt > PANE.html

Handles the SGR colour codes (30-37, 40-47, 39, 49, bold 1, reverse 7,
reset 0) and the line-drawing set between SO and SI bytes.
"""

import html
import re
import sys

COLOURS = ["#000000", "#cd0000", "#00cd00", "#cdcd00", "#3b5bdb", "#cd00cd", "#00cdcd", "#e5e5e5"]
LINES = {"x": "\u2502", "q": "\u2500", "l": "\u250c", "k": "\u2510", "m": "\u2514", "j": "\u2518",
         "t": "\u251c", "u": "\u2524", "v": "\u2534", "w": "\u252c", "n": "\u253c"}


def convert(text):
    fg, bg, bold, reverse, drawing = 7, 0, False, False, False
    out = []
    for token in re.split(r"(\x1b\[[0-9;]*m|\x0e|\x0f)", text):
        if token == "\x0e":
            drawing = True
        elif token == "\x0f":
            drawing = False
        elif token.startswith("\x1b["):
            for code in (token[2:-1] or "0").split(";"):
                n = int(code or 0)
                if n == 0:
                    fg, bg, bold, reverse = 7, 0, False, False
                elif n == 1:
                    bold = True
                elif n == 7:
                    reverse = True
                elif 30 <= n <= 37:
                    fg = n - 30
                elif n == 39:
                    fg = 7
                elif 40 <= n <= 47:
                    bg = n - 40
                elif n == 49:
                    bg = 0
        elif token:
            if drawing:
                token = "".join(LINES.get(c, c) for c in token)
            f, b = (bg, fg) if reverse else (fg, bg)
            weight = "font-weight:bold;" if bold else ""
            out.append(f'<span style="color:{COLOURS[f]};background:{COLOURS[b]};{weight}">'
                       f"{html.escape(token)}</span>")
    return "".join(out)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: pane_html.py PANE.txt")
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        text = f.read()
    print("<!doctype html><meta charset='utf-8'><body style='margin:0;background:#000'>"
          "<pre style='font:15px/1.2 DejaVu Sans Mono,monospace;margin:8px'>"
          + convert(text) + "</pre>")


if __name__ == "__main__":
    main()
