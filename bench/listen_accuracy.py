#!/usr/bin/env python3
"""The accuracy benchmark of vellotap-listen; run it through
bench/listen_accuracy.sh, which documents the options.

Keys fresh random QSO-like texts with vellotap-keyer under each condition,
decodes every recording with the decoder, and prints the character error rate
(Levenshtein distance / reference length, over the normalised texts) of each
condition against its target; then the CER against the signal-to-noise ratio
of white noise, as a table and, with matplotlib, as a PNG plot, with a
second line for a second decoder (--compare) when one is given.
"""

import argparse
import concurrent.futures
import json
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cer import cer  # noqa: E402
from qso_text import callsign, qso_text  # noqa: E402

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


def white_12(rng):
    return common(rng) + noisy(rng, -12)


def flutter(rng):
    """Fast fading of polar and auroral paths: 0 to -12 dB, each cycle of
    its own length, 4 to 8 a second."""
    return common(rng) + noisy(rng, 12) + ["--fade-db", "12", "--fade-period", "0.1875",
                                           "--fade-wander", "0.333"]


def straight_key(rng):
    """A straight key: slow, uneven and heavy. A spread of 15 %: each
    duration off by a factor whose standard deviation is 15 % (uniform
    within +-26 %); marks 0.1-0.3 dot long, the gaps as much short."""
    return (common(rng, wpm=(10, 14)) + noisy(rng, 15)
            + ["--jitter", "26", "--weight", f"{rng.uniform(0.1, 0.3):.3f}"])


# The Farnsworth pairs, character speed / effective speed.
FARNSWORTH_PAIRS = [(13, 5), (15, 5), (15, 10), (18, 8), (18, 12), (20, 10), (20, 15),
                    (22, 13), (25, 15), (25, 18)]


def farnsworth_pair(wpm, effective):
    def make(rng):
        args = ["--wpm", str(wpm), "--farnsworth", str(effective),
                "--tone", f"{rng.uniform(400, 1200):.0f}", "--rate", str(rng.choice(RATES))]
        # Half of them in some noise.
        if rng.random() < 0.5:
            args += noisy(rng, rng.uniform(10, 25))
        return args
    return make


def cq_pauses(rng):
    """A calling station: its CQ keyed 4 times with pauses of 1.5-3 s, clean
    or in noise from 8 to 25 dB, at any level."""
    args = common(rng) + ["--pause", "1.5", "--pause-max", "3",
                          "--seed", str(rng.getrandbits(63))]
    if rng.random() < 0.6:
        args += ["--amplitude", f"{NOISY_AMPLITUDE * rng.uniform(0.3, 1):.4f}",
                 "--snr-db", f"{rng.uniform(8, 25):.1f}"]
    else:
        args += ["--amplitude", f"{rng.uniform(0.05, 0.9):.3f}"]
    return args


def cq_text(rng):
    call = callsign(rng)
    shape = rng.randrange(4)
    if shape == 0:
        cq = f"CQ CQ DE {call} {call} K"
    elif shape == 1:
        cq = f"CQ CQ CQ DE {call} {call} {call} K"
    elif shape == 2:
        cq = f"CQ {rng.choice(['DX', 'TEST', 'POTA', 'SOTA'])} {call} {call}"
    else:
        cq = f"CQ CQ DE {call} {call} {call} PSE K"
    return " | ".join([cq] * 4)


def receiver_filter(rng):
    """Noise only in the 400 Hz of a receiver's CW filter, not quite centred
    on the tone, at 0 dB in that band."""
    args = common(rng) + noisy(rng, 0)
    centre = tone_of(args) + rng.uniform(-50, 50)
    return args + ["--noise-band", f"{centre - 200:.0f}", f"{centre + 200:.0f}"]


def agc_pumping(rng):
    """White noise at 0 dB that a receiver's AGC draws down by 10-20 dB
    under each mark and lets back up over 100-400 ms."""
    return common(rng) + noisy(rng, 0) + ["--agc", f"{rng.uniform(10, 20):.1f}",
                                          "--agc-release", f"{rng.uniform(100, 400):.0f}"]


def lead_silence(rng):
    return common(rng) + ["--lead-ms", "6000"]


def lead_noise(rng):
    return common(rng) + noisy(rng, 10) + ["--lead-ms", "6000"]


# name, what it is, keyer options of one recording, target CER in percent
# (None: no worse than the same recording without the long lead), and the
# text of a recording when it is not a random QSO text ('|' keys a pause).
CONDITIONS = [
    ("clean-speeds", "clean, 5-60 WPM", clean_speeds, 0),
    ("clean-tones", "clean, tones 300-3000 Hz", clean_tones, 0),
    ("farnsworth", "clean, Farnsworth 18/8", farnsworth, 0),
    ("noise-0", "white noise 0 dB", white(0), 1),
    ("noise-6", "white noise -6 dB", white(-6), 1),
    ("noise-9", "white noise -9 dB", white(-9), 10),
    ("noise-12", "white noise -12 dB", white_12, 50),
    ("fading", "fading 0 to -20 dB, 2-6 s, 10 dB", fading, 3),
    ("second-300", "2nd signal 300 Hz, -10 dB, 15 dB", second_300, 1),
    ("second-100", "2nd signal 100 Hz, -6 dB", second_100, 5),
    ("clicks", "impulse noise 4/s, 15 dB", clicks, 2),
    ("drift", "drift +-150 Hz, 15 dB", drift, 1),
    ("speed-change", "speed change x1.6", speed_change, 2),
    ("hand-keying", "hand keying, 15 % jitter", hand_keying, 3),
    ("lead-silence", "6 s silence before the text", lead_silence, None),
    ("lead-noise", "6 s noise (10 dB) before the text", lead_noise, None),
    ("flutter", "flutter 0 to -12 dB, 4-8 Hz, 12 dB", flutter, 3),
    ("straight-key", "straight key 10-14 WPM, heavy, 15 dB", straight_key, 3),
] + [
    (f"farnsworth-{c}-{s}", f"Farnsworth {c}/{s}", farnsworth_pair(c, s), 0)
    for c, s in FARNSWORTH_PAIRS
] + [
    ("cq-pauses", "CQ 4 times, pauses of 1.5-3 s", cq_pauses, 0, cq_text),
    ("filter-400", "400 Hz receiver filter, 0 dB in band", receiver_filter, 2),
    ("agc", "AGC pumping 10-20 dB, 0 dB", agc_pumping, 1),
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

    def decode(self, path, decoder=None):
        """The decoded text and what the decoder said on standard error; a
        decoder that hangs counts as having decoded nothing."""
        try:
            result = subprocess.run((decoder or self.decoder) + [path], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=DECODE_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return "", f"no end after {DECODE_TIMEOUT_S} s"
        text = result.stdout.decode("latin-1")
        # vellotap, to compare with, heads its text with lines of its own.
        mark = "decoded morse data:"
        if mark in text:
            text = text[text.index(mark) + len(mark):]
        return text, result.stderr.decode("latin-1")[-2000:]

    def recording(self, name, make_args, index, make_text=qso_text, decoder=None):
        """Keys and decodes recording `index` of a condition (with the main
        decoder, or `decoder`). Returns (distance, reference length, twin
        distance or None)."""
        rng = random.Random(f"{self.options.seed}:{name}:{index}")
        text = make_text(rng)
        args = make_args(rng)
        reference = text.replace("|", " ")
        path = os.path.join(self.work, f"{name}-{index}-{id(decoder)}.wav")
        self.key(args, text, path)
        decoded, said = self.decode(path, decoder)
        distance, length = cer(reference, decoded)
        twin = None
        if "--lead-ms" in args:
            twin_path = os.path.join(self.work, f"{name}-{index}-twin.wav")
            self.key(without_long_lead(args), text, twin_path)
            twin, _ = cer(reference, self.decode(twin_path, decoder)[0])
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
    """Runs `tasks` (key, name, make_args, index, make_text, decoder) in
    parallel; returns their results per key."""
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(bench.recording, *task[1:]): task for task in tasks}
        for future in concurrent.futures.as_completed(futures):
            results.setdefault(futures[future][0], []).append(future.result())
    return results


def plot(lines, path, count):
    """Draws the CER curves `lines` [(label, [(snr, percent)])] into `path`
    with matplotlib, run by PLOT_PYTHON (else /usr/bin/python3, else this
    Python)."""
    python = os.environ.get("PLOT_PYTHON") or (
        "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plot_cer.py")
    data = json.dumps({"lines": lines, "count": count,
                       "title": "Character error rate in white noise, 15-35 WPM"})
    subprocess.run([python, script, path], input=data.encode(), check=True)


def condition_tasks(condition, count, key_suffix="", decoder=None):
    name, _, make, _ = condition[:4]
    make_text = condition[4] if len(condition) > 4 else qso_text
    return [(name + key_suffix, name, make, i, make_text, decoder) for i in range(count)]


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
    parser.add_argument("--label", default="")
    parser.add_argument("--compare", default="")
    parser.add_argument("--compare-label", default="")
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
        tasks = [t for c in CONDITIONS if c[0] in chosen for t in condition_tasks(c, options.count)]
        results = run_all(bench, options.jobs, tasks)

        print(f"decoder: {options.decoder}; {options.count} recordings a condition, "
              f"seed {options.seed}")
        print()
        print(f"| {'condition':<38} | recordings |  CER % |  target | result |")
        print(f"|{'-' * 40}|------------|--------|---------|--------|")
        failed = 0
        for name, what, _, target, *_ in CONDITIONS:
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
            print(f"| {what:<38} | {len(rows):>10} | {percent:6.2f} | {target_text:>7} | "
                  f"{'PASS' if ok else 'MISS':>6} |")
        print()
        print("* no worse than the same recordings without the long lead")

        if not options.no_curve and not options.only:
            count = options.plot_count or options.count
            decoders = [("", None, options.label or os.path.basename(bench.decoder[0]))]
            if options.compare:
                decoders.append(("@2", shlex.split(options.compare),
                                 options.compare_label or options.compare))
            tasks = [(f"snr{snr}{suffix}", f"snr{snr}", white(snr), i, qso_text, decoder)
                     for suffix, decoder, _ in decoders
                     for snr in SNR_POINTS for i in range(count)]
            curve = run_all(bench, options.jobs, tasks)
            lines = []
            for suffix, _, label in decoders:
                points = []
                for snr in SNR_POINTS:
                    rows = curve[f"snr{snr}{suffix}"]
                    points.append((snr, 100.0 * sum(r[0] for r in rows)
                                   / max(sum(r[1] for r in rows), 1)))
                lines.append((label, points))
            print()
            print(f"CER against SNR (white noise, {count} recordings a point):")
            print()
            print("| SNR dB | " + " | ".join(f"{label[:24]:>24}" for label, _ in lines) + " |")
            print("|--------|" + "|".join("-" * 26 for _ in lines) + "|")
            for k, snr in enumerate(SNR_POINTS):
                print(f"| {snr:>6} | "
                      + " | ".join(f"{points[k][1]:>22.2f} %" for _, points in lines) + " |")
            if options.plot:
                plot(lines, options.plot, count)
                print(f"\nplot: {options.plot}")
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
