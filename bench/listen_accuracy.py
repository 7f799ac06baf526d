#!/usr/bin/env python3
"""The accuracy benchmark of vellotap-listen; run it through
bench/listen_accuracy.sh, which documents the options.

Keys fresh random QSO-like texts with vellotap-keyer under each condition,
decodes every recording with the decoder, and prints the character error rate
(Levenshtein distance / reference length, over the normalised texts) of each
condition against its target; then the CER against the signal-to-noise ratio
of white noise, as a table and, with gnuplot, as a PNG plot.
"""

import argparse
import concurrent.futures
import math
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cer import cer  # noqa: E402
from qso_text import qso_text  # noqa: E402

RATES = [8000, 12000, 44100]

# The level of the tone wherever there is noise: low enough that white noise
# at -12 dB in 2500 Hz (about 8 times the tone's peak in standard deviation
# at 44100 Hz) is almost never clipped.
NOISY_AMPLITUDE = 0.03

# The longest a decode may take before it counts as having decoded nothing.
DECODE_TIMEOUT_S = 120

# The points of the CER-versus-SNR curve, in dB over 2500 Hz.
SNR_POINTS = list(range(21, -13, -3))


def common(rng, wpm=(15, 35), tones=(400, 1200)):
    """The random speed, tone and rate of one recording, as keyer options."""
    return ["--wpm", f"{rng.uniform(*wpm):.1f}", "--tone", f"{rng.uniform(*tones):.0f}",
            "--rate", str(rng.choice(RATES))]


def noisy(rng, snr_db):
    return ["--amplitude", str(NOISY_AMPLITUDE), "--snr-db", str(snr_db),
            "--seed", str(rng.getrandbits(63))]


def tone_of(args):
    return float(args[args.index("--tone") + 1])


def second_signal(rng, args, offset_hz, level_db):
    """A second signal offset_hz above or below the main tone, level_db
    against it, with a text and speed of its own."""
    tone = tone_of(args)
    sign = rng.choice([-1, 1])
    if tone + sign * offset_hz < 200:
        sign = 1
    return ["--signal", qso_text(rng), "--signal-tone", f"{tone + sign * offset_hz:.0f}",
            "--signal-db", str(level_db), "--signal-wpm", f"{rng.uniform(15, 35):.1f}",
            "--signal-start", f"{rng.uniform(0, 2):.2f}"]


def clean_speeds(rng):
    return common(rng, wpm=(5, 60))


def clean_tones(rng):
    return common(rng, tones=(300, 3000))


def farnsworth(rng):
    return ["--wpm", "18", "--farnsworth", "8", "--tone", f"{rng.uniform(400, 1200):.0f}",
            "--rate", str(rng.choice(RATES))]


def white(snr_db):
    return lambda rng: common(rng) + noisy(rng, snr_db)


def fading(rng):
    return common(rng) + noisy(rng, 10) + ["--fade-db", "20",
                                           "--fade-period", f"{rng.uniform(2, 6):.2f}"]


def second_300(rng):
    args = common(rng) + noisy(rng, 15)
    return args + second_signal(rng, args, 300, -10)


def second_100(rng):
    args = common(rng) + ["--amplitude", "0.4"]
    return args + second_signal(rng, args, 100, -6)


def clicks(rng):
    # Clicks that peak 12 dB above the tone.
    return common(rng) + noisy(rng, 15) + ["--clicks", "4", "--click-level", "4"]


def drift(rng):
    return common(rng) + noisy(rng, 15) + ["--drift-hz", rng.choice(["150", "-150"])]


def speed_change(rng):
    return common(rng, wpm=(15, 30)) + ["--speed-change", "1.6",
                                        "--speed-change-at", f"{rng.uniform(0.3, 0.7):.2f}"]


def hand_keying(rng):
    return common(rng) + ["--jitter", "15", "--seed", str(rng.getrandbits(63))]


def lead_silence(rng):
    return common(rng) + ["--lead-ms", "6000"]


def lead_noise(rng):
    return common(rng) + noisy(rng, 10) + ["--lead-ms", "6000"]


# name, what it is, keyer options of one recording, target CER in percent
# (None: no worse than the same recording without the long lead).
CONDITIONS = [
    ("clean-speeds", "clean, 5-60 WPM", clean_speeds, 0),
    ("clean-tones", "clean, tones 300-3000 Hz", clean_tones, 0),
    ("farnsworth", "clean, Farnsworth 18/8", farnsworth, 0),
    ("noise-0", "white noise 0 dB", white(0), 1),
    ("noise-6", "white noise -6 dB", white(-6), 3),
    ("noise-9", "white noise -9 dB", white(-9), 15),
    ("fading", "fading 0 to -20 dB, 2-6 s, 10 dB", fading, 3),
    ("second-300", "2nd signal 300 Hz, -10 dB, 15 dB", second_300, 1),
    ("second-100", "2nd signal 100 Hz, -6 dB", second_100, 5),
    ("clicks", "impulse noise 4/s, 15 dB", clicks, 2),
    ("drift", "drift +-150 Hz, 15 dB", drift, 1),
    ("speed-change", "speed change x1.6", speed_change, 2),
    ("hand-keying", "hand keying, 15 % jitter", hand_keying, 3),
    ("lead-silence", "6 s silence before the text", lead_silence, None),
    ("lead-noise", "6 s noise (10 dB) before the text", lead_noise, None),
]


def without_long_lead(args):
    """The same recording with the keyer's default lead."""
    i = args.index("--lead-ms")
    return args[:i] + args[i + 2:]


class Bench:
    def __init__(self, options, work):
        self.options = options
        self.work = work
        self.decoder = shlex.split(options.decoder)

    def key(self, args, text, path):
        subprocess.run([self.options.keyer, "-o", path] + args + ["--", text], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def decode(self, path):
        """The decoded text and what the decoder said on standard error; a
        decoder that hangs counts as having decoded nothing."""
        try:
            result = subprocess.run(self.decoder + [path], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=DECODE_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return "", f"no end after {DECODE_TIMEOUT_S} s"
        text = result.stdout.decode("latin-1")
        # vellotap, to compare with, heads its text with lines of its own.
        mark = "decoded morse data:"
        if mark in text:
            text = text[text.index(mark) + len(mark):]
        return text, result.stderr.decode("latin-1")[-2000:]

    def recording(self, name, make_args, index):
        """Keys and decodes recording `index` of a condition. Returns
        (distance, reference length, twin distance or None)."""
        rng = random.Random(f"{self.options.seed}:{name}:{index}")
        text = qso_text(rng)
        args = make_args(rng)
        path = os.path.join(self.work, f"{name}-{index}.wav")
        self.key(args, text, path)
        decoded, said = self.decode(path)
        distance, length = cer(text, decoded)
        twin = None
        if "--lead-ms" in args:
            twin_path = os.path.join(self.work, f"{name}-{index}-twin.wav")
            self.key(without_long_lead(args), text, twin_path)
            twin, _ = cer(text, self.decode(twin_path)[0])
            os.remove(twin_path)
        if distance > 0 and self.options.keep:
            kept = os.path.join(self.options.keep, f"{name}-{index}")
            shutil.copy(path, kept + ".wav")
            with open(kept + ".txt", "w", encoding="latin-1") as note:
                note.write(f"keyer: {shlex.join(args + ['--', text])}\n")
                note.write(f"keyed:   {text}\ndecoded: {' '.join(decoded.split())}\n")
                note.write(f"errors: {distance} of {length}\n")
                if said:
                    note.write(f"standard error:\n{said}")
        os.remove(path)
        return distance, length, twin


def run_all(bench, jobs, tasks):
    """Runs `tasks` (name, make_args, index) in parallel; returns their
    results per name, in order."""
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(bench.recording, *task): task for task in tasks}
        for future in concurrent.futures.as_completed(futures):
            results.setdefault(futures[future][0], []).append(future.result())
    return results


def plot(points, path, label):
    data = path + ".dat"
    with open(data, "w") as out:
        for snr, percent in points:
            out.write(f"{snr} {percent}\n")
    script = f"""
set terminal pngcairo size 800,500 font ",11"
set output "{path}"
set title "{label}: character error rate in white noise, 15-35 WPM"
set xlabel "SNR in 2500 Hz (dB)"
set ylabel "CER (%)"
set grid
set xrange [{min(SNR_POINTS) - 1}:{max(SNR_POINTS) + 1}]
set yrange [0:100]
plot "{data}" using 1:2 with linespoints lw 2 pt 7 title "{label}"
"""
    try:
        subprocess.run(["gnuplot"], input=script.encode(), check=True)
    finally:
        os.remove(data)


def main():
    parser = argparse.ArgumentParser(prog="listen_accuracy.sh")
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--jobs", "-j", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--only", default="")
    parser.add_argument("--keep", default="")
    parser.add_argument("--plot", default="")
    parser.add_argument("--plot-count", type=int, default=0)
    parser.add_argument("--no-curve", action="store_true")
    parser.add_argument("--seed", default="1")
    parser.add_argument("--decoder", required=True)
    parser.add_argument("--keyer", required=True)
    options = parser.parse_args()

    names = [c[0] for c in CONDITIONS]
    chosen = [n for n in options.only.split(",") if n] or names
    for name in chosen:
        if name not in names:
            sys.exit(f"listen_accuracy.sh: no condition '{name}'; the conditions: "
                     + " ".join(names))
    if options.keep:
        os.makedirs(options.keep, exist_ok=True)

    work = tempfile.mkdtemp(prefix="vellotap-listen-bench-")
    try:
        bench = Bench(options, work)
        tasks = [(name, make, i) for name, _, make, _ in CONDITIONS if name in chosen
                 for i in range(options.count)]
        results = run_all(bench, options.jobs, tasks)

        print(f"decoder: {options.decoder}; {options.count} recordings a condition, "
              f"seed {options.seed}")
        print()
        print(f"| {'condition':<36} | recordings |  CER % |  target | result |")
        print(f"|{'-' * 38}|------------|--------|---------|--------|")
        failed = 0
        for name, what, _, target in CONDITIONS:
            if name not in chosen:
                continue
            rows = results[name]
            errors = sum(r[0] for r in rows)
            chars = sum(r[1] for r in rows)
            percent = 100.0 * errors / max(chars, 1)
            if target is None:
                twin = sum(r[2] for r in rows)
                ok = errors <= twin
                target_text = f"{100.0 * twin / max(chars, 1):.2f}*"
            else:
                ok = percent <= target
                target_text = f"{target:g}"
            failed += 0 if ok else 1
            print(f"| {what:<36} | {len(rows):>10} | {percent:6.2f} | {target_text:>7} | "
                  f"{'pass' if ok else 'FAIL':>6} |")
        print()
        print("* no worse than the same recordings without the long lead")

        if not options.no_curve and not options.only:
            count = options.plot_count or options.count
            tasks = [(f"snr{snr}", white(snr), i) for snr in SNR_POINTS for i in range(count)]
            curve = run_all(bench, options.jobs, tasks)
            points = []
            print()
            print(f"CER against SNR (white noise, {count} recordings a point):")
            print()
            print("| SNR dB |  CER % |")
            print("|--------|--------|")
            for snr in SNR_POINTS:
                rows = curve[f"snr{snr}"]
                percent = 100.0 * sum(r[0] for r in rows) / max(sum(r[1] for r in rows), 1)
                points.append((snr, percent))
                print(f"| {snr:>6} | {percent:6.2f} |")
            if options.plot:
                if shutil.which("gnuplot"):
                    plot(points, options.plot, os.path.basename(bench.decoder[0]))
                    print(f"\nplot: {options.plot}")
                else:
                    print("\nno gnuplot: no plot", file=sys.stderr)
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
