#!/usr/bin/env python3
"""Keyed I/Q test bands for the skimmer's benchmarks, and their scoring.

    bench/skimmer_band.py plan SEED RATE SPAN_HZ SIGNALS SECONDS NOISE_DBFS
                          [SNR_LOW JITTER_MAX [FADE_MAX_DB DRIFT_MAX_HZ]] > PLAN
    bench/skimmer_band.py score PLAN TEXT [SPAN_HZ]

plan prints an iqkey plan (tools/skimmer/iqkey.cpp): SIGNALS signals at
random offsets across SPAN_HZ around the centre, at least 400 Hz apart,
15 to 35 WPM, SNR_LOW (6) to 30 dB SNR (tone power against the noise in
2500 Hz, the noise NOISE_DBFS per component at RATE), 0 to JITTER_MAX (8) %
timing jitter (each element and gap), fading up to FADE_MAX_DB deep (0)
with a cycle of 3 to 12 s, a drift of up to DRIFT_MAX_HZ (0) either way over
the recording, starting
0 to 10 s in, each keying random QSO-like texts (bench/qso_text.py) for about
SECONDS. The same SEED gives the same plan.

score reads the plan and the skimmer's text output (--text, centre 0 kHz)
and prints one line per signal (offset, SNR, WPM, CER) and a summary: the
CER per signal (Levenshtein distance over the text's length, the copy being
the words of every line whose frequency lies within 150 Hz of the signal, in
the order written), how many signals are within 2 %, and the characters
written on lines near no signal (strays).
"""

import math
import os
import random
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cer import cer  # noqa: E402
from qso_text import qso_text  # noqa: E402

MIN_SPACING_HZ = 400
CODES = {"A": ".-", "B": "-...", "C": "-.-.", "D": "-..", "E": ".", "F": "..-.", "G": "--.", "H": "....",
         "I": "..", "J": ".---", "K": "-.-", "L": ".-..", "M": "--", "N": "-.", "O": "---", "P": ".--.",
         "Q": "--.-", "R": ".-.", "S": "...", "T": "-", "U": "..-", "V": "...-", "W": ".--", "X": "-..-",
         "Y": "-.--", "Z": "--..", "0": "-----", "1": ".----", "2": "..---", "3": "...--", "4": "....-",
         "5": ".....", "6": "-....", "7": "--...", "8": "---..", "9": "----.", "/": "-..-.", "?": "..--..",
         "=": "-...-", ".": ".-.-.-", "-": "-....-"}


def keyed_s(text, wpm):
    """How long `text` keys at `wpm`: 1, 3 dots for the elements, 1, 3, 7
    for the gaps."""
    dots = 0
    for word in text.split():
        for c in word:
            code = CODES[c]
            dots += sum(1 if e == "." else 3 for e in code) + len(code) - 1 + 3
        dots += 4
    return dots * 1.2 / wpm
MATCH_HZ = 150
LINE = re.compile(r"^\s*(-?[0-9.]+) kHz\s+[0-9]+ WPM  (.*)$")


def plan(seed, rate, span, count, seconds, noise_dbfs, snr_low=6.0, jitter_max=8.0, fade_max=0.0, drift_max=0.0):
    rng = random.Random(seed)
    offsets = []
    edge = span / 2 - 500
    while len(offsets) < count:
        f = rng.uniform(-edge, edge)
        if all(abs(f - o) >= MIN_SPACING_HZ for o in offsets):
            offsets.append(round(f, 1))
    # The tone's peak for an SNR against the noise in 2500 Hz.
    band_db = 10 * math.log10(2 * 2500 / (rate / 2))
    print(f"# seed {seed} rate {rate} span {span} signals {count} seconds {seconds} noise {noise_dbfs}")
    for f in offsets:
        wpm = rng.randint(15, 35)
        snr = rng.uniform(snr_low, 30)
        start = round(rng.uniform(0, 10), 2)
        jitter = round(rng.uniform(0, jitter_max), 1)
        # Whole texts while they fit, then words of one more.
        text = ""
        words = []
        while True:
            if not words:
                words = qso_text(rng).split()
            more = (text + " " + words.pop(0)).strip()
            if start + keyed_s(more, wpm) > seconds - 0.5:
                break
            text = more
        level = noise_dbfs + snr + band_db
        shape = ""
        if fade_max > 0:
            shape += f"fade={rng.uniform(0, fade_max):.1f}/{rng.uniform(3, 12):.1f} "
        if drift_max > 0:
            shape += f"drift={rng.uniform(-drift_max, drift_max):.1f} "
        print(f"{f} {wpm} {level:.2f} {start} {jitter} {shape}{text}  # snr {snr:.1f}")


def read_plan(path):
    signals = []
    for row in open(path):
        if row.startswith("#") or not row.strip():
            continue
        body, _, note = row.partition("  # snr ")
        fields = body.split(maxsplit=5)
        text = " ".join(w for w in fields[5].split() if not w.startswith(("fade=", "drift=")))
        signals.append({"hz": float(fields[0]), "wpm": int(fields[1]), "text": text,
                        "snr": float(note) if note else 0.0, "copy": []})
    return signals


def score(plan_path, text_path):
    signals = read_plan(plan_path)
    strays = 0
    for row in open(text_path, errors="replace"):
        m = LINE.match(row.rstrip("\n"))
        if not m:
            continue
        hz = float(m.group(1)) * 1000
        near = min(signals, key=lambda s: abs(s["hz"] - hz))
        if abs(near["hz"] - hz) <= MATCH_HZ:
            near["copy"].append(m.group(2))
        else:
            strays += len(m.group(2).replace(" ", ""))
    rates = []
    total_d = total_n = 0
    for s in sorted(signals, key=lambda s: s["hz"]):
        d, n = cer(s["text"], " ".join(s["copy"]))
        total_d += d
        total_n += n
        rates.append(d / n)
        print(f"{s['hz']:9.1f} Hz  {s['snr']:5.1f} dB  {s['wpm']:2d} WPM  CER {100 * d / n:6.2f} %")
    rates.sort()
    within = sum(r <= 0.02 for r in rates)
    exact = sum(r == 0 for r in rates)
    print(f"signals {len(rates)}  exact {exact}  within 2 % {within}  "
          f"CER mean {100 * sum(rates) / len(rates):.2f} %  median {100 * rates[len(rates) // 2]:.2f} %  "
          f"worst {100 * rates[-1]:.1f} %  overall {100 * total_d / total_n:.2f} %  stray characters {strays}")


def main():
    if len(sys.argv) in (8, 10, 12) and sys.argv[1] == "plan":
        plan(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]),
             float(sys.argv[7]), *[float(a) for a in sys.argv[8:]])
    elif len(sys.argv) == 4 and sys.argv[1] == "score":
        score(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
