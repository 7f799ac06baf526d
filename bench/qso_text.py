#!/usr/bin/env python3
"""Random QSO-like texts for the accuracy benchmarks: calls, reports, names,
places, numbers and Q-codes, as amateur radio contacts send them.

    bench/qso_text.py SEED [COUNT]

prints COUNT texts (1 by default), one a line, the same for the same SEED.
The benchmarks import qso_text(rng) directly.
"""

import random
import sys

NAMES = ["JOHN", "ANNA", "PETE", "MARIA", "BOB", "LARS", "YUKI", "HANS", "IVAN", "ELLA",
         "TOM", "RITA", "OLE", "JAN", "KARL", "SUE", "PAOLO", "MIKE", "NINA", "ED"]
PLACES = ["BERLIN", "OSLO", "TOKYO", "BOSTON", "LYON", "PERTH", "QUITO", "CORK", "BERN",
          "DENVER", "TURKU", "PORTO", "GRAZ", "OMAHA", "LIMA", "BRNO", "KIEL", "YORK"]
WEATHER = ["SUNNY", "CLOUDY", "RAIN", "SNOW", "FOG", "WINDY", "FINE"]
RIGS = ["IC7300", "FT991", "K3", "TS590", "HOMEBREW", "FT817", "KX2"]
ANTENNAS = ["DIPOLE", "YAGI", "VERTICAL", "LOOP", "EFHW", "INV V"]
Q_CODES = ["QRM", "QRN", "QSB", "QSL", "QRZ?", "QTH", "QRP", "QRL?", "QSY", "QRS"]
LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
DIGITS = "0123456789"


def callsign(rng):
    shape = rng.random()
    if shape < 0.4:
        prefix = rng.choice(LETTERS) + rng.choice(LETTERS)
    elif shape < 0.7:
        prefix = rng.choice(LETTERS)
    else:
        prefix = rng.choice(LETTERS) + rng.choice(DIGITS)
    suffix = "".join(rng.choice(LETTERS) for _ in range(rng.randint(1, 3)))
    call = prefix + rng.choice(DIGITS) + suffix
    if rng.random() < 0.1:
        call += rng.choice(["/P", "/M", "/QRP"])
    return call


def report(rng):
    return rng.choice("345") + rng.choice("56789") + rng.choice("789")


def qso_text(rng):
    """One contact's worth of text, about 8 to 25 words."""
    me, you = callsign(rng), callsign(rng)
    rst = report(rng)
    parts = []
    kind = rng.randrange(4)
    if kind == 0:
        parts.append(" ".join(["CQ"] * rng.randint(2, 3)) + f" DE {me} {me} K")
        if rng.random() < 0.5:
            parts.append(f"{you} DE {me} TNX CALL UR RST {rst} {rst}")
    elif kind == 1:
        parts.append(f"{you} DE {me} GM OM UR RST {rst} {rst} NAME {rng.choice(NAMES)}")
        parts.append(f"QTH {rng.choice(PLACES)} HW? {you} DE {me} K")
    elif kind == 2:
        parts.append(f"R R {you} DE {me} FB TNX RPT")
        parts.append(f"RIG {rng.choice(RIGS)} PWR {rng.choice([5, 10, 50, 100, 400])}W "
                     f"ANT {rng.choice(ANTENNAS)}")
        parts.append(f"WX {rng.choice(WEATHER)} TEMP {rng.randint(-15, 35)}C")
    else:
        parts.append(f"{you} DE {me} {rng.choice(Q_CODES)} {rng.choice(Q_CODES)}")
        parts.append(f"NR {rng.randint(1, 2500)} {rst} {rng.choice(PLACES)}")
        parts.append(f"TNX QSO 73 ES GL {you} DE {me} SK")
    if rng.random() < 0.4:
        parts.append(rng.choice(["= ", ""]) + f"{rng.choice(Q_CODES)} {rng.randint(1, 99)}/"
                     f"{rng.randint(1, 9)} {rng.choice(NAMES)}.")
    return " ".join(parts).replace("  ", " ").strip()


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: qso_text.py SEED [COUNT]")
    rng = random.Random(sys.argv[1])
    for _ in range(int(sys.argv[2]) if len(sys.argv) == 3 else 1):
        print(qso_text(rng))


if __name__ == "__main__":
    main()
