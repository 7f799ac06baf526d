#!/usr/bin/env python3
"""Character error rate of a decoded text against the text that was keyed.

    bench/cer.py REFERENCE DECODED

prints the Levenshtein distance, the reference length and the CER in percent.
Both texts are compared normalised: upper case, each run of white space one
blank, none at either end. The benchmarks import cer() directly.
"""

import sys


def normalise(text):
    return " ".join(text.upper().split())


def levenshtein(a, b):
    """Insertions, deletions and substitutions that turn a into b."""
    if len(a) < len(b):
        a, b = b, a
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1,
                               previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def cer(reference, decoded):
    """(distance, reference length) of the normalised texts."""
    ref, hyp = normalise(reference), normalise(decoded)
    return levenshtein(ref, hyp), len(ref)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: cer.py REFERENCE DECODED")
    distance, length = cer(sys.argv[1], sys.argv[2])
    print(f"{distance} {length} {100.0 * distance / max(length, 1):.2f}")


if __name__ == "__main__":
    main()
