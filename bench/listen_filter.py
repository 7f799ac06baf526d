#!/usr/bin/env python3
"""Noise in a receiver's narrow filter against white noise of the same
density: run it through bench/listen_filter.sh, which documents it.

For each filter (a width, and the tone's place in it) every recording of the
accuracy benchmark's filter-400 row is keyed again with that filter, and once
more with white noise as dense as the filter's noise at the tone: the
keyer's SNR plus 10 log10(B / 2500 Hz), where B is the filter's noise
bandwidth seen from the tone (its power response summed over frequency, over
the response at the tone). Both are decoded and their character error rates
printed side by side. A listener that reads band-limited noise right copies
both about equally well.
"""

import argparse
import concurrent.futures
import math
import os
import random
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cer import cer  # noqa: E402
from listen_accuracy import receiver_filter  # noqa: E402
from qso_text import qso_text  # noqa: E402

# (width Hz, the filter's centre against the tone, Hz; None: as the row has it)
FILTERS = [(400, None), (250, 0), (400, 0), (600, 0), (400, 150), (600, 200)]


def noise_bandwidth(low, high, tone):
    """The noise bandwidth in Hz of the keyer's band (Butterworth high- and
    low-pass filters of order 8 at low and high) seen from the tone: the
    power response summed over 1 Hz steps, over the response at the tone."""
    def power(f):
        return 1 / ((1 + (f / high) ** 16) * (1 + (low / f) ** 16))
    return sum(power(f + 0.5) for f in range(int(4 * high))) / power(tone)


def recording(options, work, width, offset, white, index):
    """(distance, length) of recording `index` of the filter-400 row, keyed
    with the filter, or with white noise of its density."""
    rng = random.Random(f"{options.seed}:filter-400:{index}")
    text = qso_text(rng)
    args = receiver_filter(rng)
    at = args.index("--noise-band")
    low, high = float(args[at + 1]), float(args[at + 2])
    tone = float(args[args.index("--tone") + 1])
    centre = (low + high) / 2 if offset is None else tone + offset
    args = args[:at]
    if white:
        snr = args.index("--snr-db")
        bandwidth = noise_bandwidth(centre - width / 2, centre + width / 2, tone)
        args[snr + 1] = f"{float(args[snr + 1]) + 10 * math.log10(bandwidth / 2500):.2f}"
    else:
        args += ["--noise-band", f"{centre - width / 2:.0f}", f"{centre + width / 2:.0f}"]
    path = os.path.join(work, f"{width}-{offset}-{white}-{index}.wav")
    subprocess.run([options.keyer, "-o", path] + args + ["--", text], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    decoded = subprocess.run(shlex.split(options.decoder) + [path], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout.decode("latin-1")
    os.remove(path)
    return cer(text.replace("|", " "), decoded)


def main():
    parser = argparse.ArgumentParser(prog="listen_filter.sh")
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--jobs", "-j", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--seed", default="1")
    parser.add_argument("--decoder", required=True)
    parser.add_argument("--keyer", required=True)
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vellotap-listen-filter-")
    try:
        tasks = [(w, o, white, i) for w, o in FILTERS for white in (False, True)
                 for i in range(options.count)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
            results = list(pool.map(lambda t: recording(options, work, *t), tasks))
        totals = {}
        for (w, o, white, _), (distance, length) in zip(tasks, results):
            d, n = totals.get((w, o, white), (0, 0))
            totals[(w, o, white)] = (d + distance, n + length)
        print(f"decoder: {options.decoder}; {options.count} recordings a filter, "
              f"seed {options.seed}, 0 dB against the noise in the filter")
        print()
        print(f"| {'filter':<36} | filter CER % | white noise as dense, CER % |")
        print(f"|{'-' * 38}|--------------|-----------------------------|")
        for w, o in FILTERS:
            where = "as the row (within 50 Hz)" if o is None else f"centre {o:+d} Hz of the tone"
            f_d, f_n = totals[(w, o, False)]
            w_d, w_n = totals[(w, o, True)]
            print(f"| {f'{w} Hz, {where}':<36} | {100 * f_d / max(f_n, 1):12.2f} | "
                  f"{100 * w_d / max(w_n, 1):27.2f} |")
    finally:
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
