#!/usr/bin/env python3
"""Copies Morse code with the vellotap module: from a file, or live from a
sound card through arecord.

    python3 listen.py recording.wav          the text of a recording
    python3 listen.py --tsv recording.wav    one line per item, with times
    arecord -q -f S16_LE -r 8000 -c 1 -t raw | python3 listen.py -
                                             a live stream from standard input
"""

import sys

import numpy as np

import vellotap


def from_file(path, tsv):
    items = vellotap.listen_file(path)
    if tsv:
        # The lines of vellotap-listen --tsv.
        names = {vellotap.Kind.WORD_GAP: "space", vellotap.Kind.LINE_BREAK: "newline"}
        for item in items:
            print(f"{item.start:.3f}\t{item.pitch:.1f}\t{item.wpm:.1f}\t{item.snr:.1f}\t"
                  f"{names.get(item.kind, item.text)}")
    else:
        print(vellotap.text(items), end="")


def live(rate=8000):
    """Raw 16-bit mono at `rate` from standard input, a fifth of a second at a
    time; the characters printed as they are decoded."""
    stream = sys.stdin.buffer
    line_open = space = False
    with vellotap.Listener(rate) as ear:
        while True:
            data = stream.read(rate // 5 * 2)
            items = ear.feed(np.frombuffer(data[: len(data) // 2 * 2], dtype="<i2")) if data \
                else ear.flush()
            for item in items:
                if item.kind == vellotap.Kind.CHARACTER:
                    print((" " if space else "") + item.text, end="", flush=True)
                    line_open, space = True, False
                elif item.kind == vellotap.Kind.WORD_GAP:
                    space = line_open
                elif line_open:
                    print(flush=True)
                    line_open = space = False
            if not data:
                break
    if line_open:
        print()


def main(argv):
    tsv = "--tsv" in argv
    files = [a for a in argv if a != "--tsv"]
    if len(files) != 1:
        sys.exit(__doc__)
    if files[0] == "-":
        live()
    else:
        from_file(files[0], tsv)


if __name__ == "__main__":
    main(sys.argv[1:])
