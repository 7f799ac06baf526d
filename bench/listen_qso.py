#!/usr/bin/env python3
"""The conversation benchmark of vellotap-listen; run it through
bench/listen_qso.sh, which documents the rows and the options.

Keys QSOs (two stations taking turns, each over a signal of the keyer with
its own start, pitch, level and speed), a new station after a pause, and
bands of simultaneous signals copied with --tone; decodes each recording
and prints per row the CER, how many overs had their first character
copied, or how many --tone decodes gave the asked station's text exactly.
"""

import argparse
import concurrent.futures
import os
import random
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cer import normalise  # noqa: E402
from qso_text import NAMES, PLACES, callsign, qso_text, report  # noqa: E402

RATES = [8000, 12000, 44100]
DECODE_TIMEOUT_S = 120

# The tone of the strongest station's key-down against the noise in 2500 Hz.
AMPLITUDE = 0.05


def alignment(ref, hyp):
    """For each character of `ref`, whether the Levenshtein alignment with
    `hyp` matches it; and the distance."""
    n, m = len(ref), len(hyp)
    cost = [list(range(m + 1))] + [[i] + [0] * m for i in range(1, n + 1)]
    for i in range(1, n + 1):
        row, above = cost[i], cost[i - 1]
        for j in range(1, m + 1):
            row[j] = min(above[j] + 1, row[j - 1] + 1,
                         above[j - 1] + (ref[i - 1] != hyp[j - 1]))
    matched = [False] * n
    i, j = n, m
    while i > 0 and j > 0:
        if cost[i][j] == cost[i - 1][j - 1] + (ref[i - 1] != hyp[j - 1]):
            matched[i - 1] = ref[i - 1] == hyp[j - 1]
            i, j = i - 1, j - 1
        elif cost[i][j] == cost[i - 1][j] + 1:
            i -= 1
        else:
            j -= 1
    return matched, cost[n][m]


def overs_of_qso(rng):
    """The overs of a contact, the calling station first."""
    a, b = callsign(rng), callsign(rng)
    rst_a, rst_b = report(rng), report(rng)
    overs = [
        f"CQ CQ DE {a} {a} K" if rng.random() < 0.5 else f"CQ CQ CQ DE {a} {a} {a} K",
        f"{a} DE {b} {b} K",
        f"{b} DE {a} GM TNX CALL UR RST {rst_a} {rst_a} NAME {rng.choice(NAMES)} "
        f"QTH {rng.choice(PLACES)} HW? {b} DE {a} K",
        f"R R {a} DE {b} FB UR RST {rst_b} NAME {rng.choice(NAMES)} "
        f"QTH {rng.choice(PLACES)} {a} DE {b} K",
        f"{b} DE {a} TNX QSO 73 ES GL {b} DE {a} SK",
        f"{a} DE {b} 73 TU SK",
    ]
    return overs[:rng.randint(4, 6)]


class Bench:
    def __init__(self, options, work):
        self.options = options
        self.work = work
        self.decoder = shlex.split(options.decoder)

    def path(self, name):
        return os.path.join(self.work, name)

    def keyed_seconds(self, text, wpm):
        """How long `text` keys at `wpm`, from its first tone to its last."""
        path = self.path(f"len-{os.getpid()}-{random.getrandbits(48)}.wav")
        subprocess.run([self.options.keyer, "-o", path, "--rate", "8000", "--wpm", f"{wpm}",
                        "--lead-ms", "0", "--tail-ms", "0", "--", text], check=True,
                       stderr=subprocess.DEVNULL)
        with open(path, "rb") as wave:
            header = wave.read(44)
        os.remove(path)
        return struct.unpack("<I", header[40:44])[0] / 2 / 8000

    def key(self, signals, rng, path, snr_db):
        """Keys `signals` [(text, tone, wpm, level_db, start_s)], the first
        the main one, over white noise at `snr_db` against level 0."""
        text, tone, wpm, level, start = signals[0]
        args = [self.options.keyer, "-o", path, "--rate", str(rng.choice(RATES)),
                "--tone", f"{tone:.0f}", "--wpm", f"{wpm:.1f}", "--lead-ms", f"{start * 1000:.0f}",
                "--amplitude", f"{AMPLITUDE * 10 ** (level / 20):.5f}",
                "--snr-db", f"{snr_db + level:.1f}", "--seed", str(rng.getrandbits(63))]
        for text2, tone2, wpm2, level2, start2 in signals[1:]:
            args += ["--signal", text2, "--signal-tone", f"{tone2:.0f}",
                     "--signal-wpm", f"{wpm2:.1f}", "--signal-db", f"{level2 - level:.1f}",
                     "--signal-start", f"{start2:.3f}"]
        args += ["--", text]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return args

    def decode(self, path, extra=()):
        try:
            result = subprocess.run(self.decoder + list(extra) + [path], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, timeout=DECODE_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return ""
        return result.stdout.decode("latin-1")

    def conversation(self, rng, overs, stations):
        """Keys the overs in turn, over i by stations[i % 2] (tone, wpm,
        level), each 1-3 s after the one before (or `pause` s for a station
        that joins late), and returns the signals."""
        signals = []
        t = rng.uniform(0.3, 1.0)
        for i, (text, station, gap) in enumerate(overs):
            tone, wpm, level = stations[station]
            signals.append((text, tone, wpm, level, t))
            t += self.keyed_seconds(text, wpm) + gap
        return signals

    def score_overs(self, signals, decoded):
        """(distance, length, overs with their first character copied,
        overs) of the decoded text against the overs in turn."""
        ref = ""
        firsts = []
        for text, *_ in signals:
            text = normalise(text)
            if ref:
                ref += " "
            firsts.append(len(ref))
            ref += text
        matched, distance = alignment(ref, normalise(decoded))
        return distance, len(ref), sum(matched[f] for f in firsts), len(firsts)

    def qso(self, index):
        rng = random.Random(f"{self.options.seed}:qso:{index}")
        tone_a = rng.uniform(450, 1100)
        offset = rng.uniform(40, 200) * rng.choice([-1, 1])
        stations = [(tone_a, rng.uniform(15, 32), 0),
                    (tone_a + offset, rng.uniform(15, 32), -rng.uniform(3, 15))]
        if rng.random() < 0.5:
            stations.reverse()  # the weaker station calls
        texts = overs_of_qso(rng)
        overs = [(text, i % 2, rng.uniform(1, 3)) for i, text in enumerate(texts)]
        signals = self.conversation(rng, overs, stations)
        return self.run_overs("qso", index, rng, signals, rng.uniform(18, 28))

    def new_station(self, index):
        rng = random.Random(f"{self.options.seed}:new:{index}")
        tone = rng.uniform(450, 1100)
        stations = [(tone, rng.uniform(15, 32), 0),
                    (tone + rng.uniform(50, 300) * rng.choice([-1, 1]), rng.uniform(15, 32),
                     -rng.uniform(3, 9))]
        overs = [(qso_text(rng), 0, rng.uniform(4, 8)), (qso_text(rng), 1, 0)]
        signals = self.conversation(rng, overs, stations)
        return self.run_overs("new", index, rng, signals, rng.uniform(16, 25))

    def run_overs(self, name, index, rng, signals, snr_db):
        path = self.path(f"{name}-{index}.wav")
        args = self.key(signals, rng, path, snr_db)
        decoded = self.decode(path)
        result = self.score_overs(signals, decoded)
        self.keep(name, index, path, args, " | ".join(s[0] for s in signals), decoded,
                  result[0] > 0 or result[2] < result[3])
        os.remove(path)
        return result

    def tone_band(self, index):
        """Five stations at once at 600, 850, 1150, 1500 and 2100 Hz; each
        asked for with --tone. Returns (exact copies, asked)."""
        rng = random.Random(f"{self.options.seed}:band:{index}")
        signals = [(qso_text(rng), tone, rng.uniform(15, 32), -rng.uniform(0, 6),
                    rng.uniform(0.2, 2.5)) for tone in (600, 850, 1150, 1500, 2100)]
        rng.shuffle(signals)  # any of them may be the first
        return self.run_tones("band", index, rng, signals, range(5))

    def tone_later(self, index, level_db, name):
        """A 600 Hz station, and an 850 Hz one `level_db` against it that
        starts 2 s later; --tone 850 asks for the later one."""
        rng = random.Random(f"{self.options.seed}:{name}:{index}")
        first = rng.uniform(0.2, 1.0)
        signals = [(qso_text(rng), 600, rng.uniform(15, 32), 0, first),
                   (qso_text(rng), 850, rng.uniform(15, 32), level_db, first + 2)]
        return self.run_tones(name, index, rng, signals, [1])

    def run_tones(self, name, index, rng, signals, asked):
        path = self.path(f"{name}-{index}.wav")
        args = self.key(signals, rng, path, rng.uniform(15, 25) + max(0, -min(
            s[3] for s in signals)))
        exact = 0
        for k in asked:
            text, tone = signals[k][0], signals[k][1]
            decoded = self.decode(path, ["--tone", f"{tone:.0f}"])
            ok = normalise(decoded) == normalise(text)
            exact += ok
            self.keep(f"{name}-{tone:.0f}", index, path, args, text, decoded, not ok)
        os.remove(path)
        return exact, len(asked)

    def keep(self, name, index, path, args, text, decoded, bad):
        if not (bad and self.options.keep):
            return
        kept = os.path.join(self.options.keep, f"{name}-{index}")
        shutil.copy(path, kept + ".wav")
        with open(kept + ".txt", "w", encoding="latin-1") as note:
            note.write(f"keyer: {shlex.join(args)}\n")
            note.write(f"keyed:   {text}\ndecoded: {decoded}\n")


def main():
    parser = argparse.ArgumentParser(prog="listen_qso.sh")
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--only", default="")
    parser.add_argument("--keep", default="")
    parser.add_argument("--seed", default="1")
    parser.add_argument("--decoder", required=True)
    parser.add_argument("--keyer", required=True)
    options = parser.parse_args()
    if options.keep:
        os.makedirs(options.keep, exist_ok=True)

    rows = [
        ("qso", "two stations taking turns", "overs", lambda b: b.qso),
        ("new-station", "a new station after 4-8 s", "overs", lambda b: b.new_station),
        ("tone-band", "--tone in a band of 5 stations", "tone", lambda b: b.tone_band),
        ("tone-later-stronger", "--tone 850, 6 dB stronger, 2 s later", "tone",
         lambda b: lambda i: b.tone_later(i, 6, "later-stronger")),
        ("tone-later-weaker", "--tone 850, 6 dB weaker, 2 s later", "tone",
         lambda b: lambda i: b.tone_later(i, -6, "later-weaker")),
    ]
    chosen = [n for n in options.only.split(",") if n] or [r[0] for r in rows]
    for name in chosen:
        if name not in [r[0] for r in rows]:
            sys.exit(f"listen_qso.sh: no row '{name}'; the rows: " + " ".join(r[0] for r in rows))

    work = tempfile.mkdtemp(prefix="vellotap-qso-bench-")
    try:
        bench = Bench(options, work)
        results = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
            futures = {pool.submit(make(bench), i): name for name, _, _, make in rows
                       if name in chosen for i in range(options.count)}
            for future in concurrent.futures.as_completed(futures):
                results.setdefault(futures[future], []).append(future.result())

        print(f"decoder: {options.decoder}; {options.count} recordings a row, seed {options.seed}")
        print()
        print(f"| {'row':<38} |  CER % | first characters | exact copies | result |")
        print(f"|{'-' * 40}|--------|------------------|--------------|--------|")
        missed = 0
        for name, what, kind, _ in rows:
            if name not in chosen:
                continue
            got = results[name]
            if kind == "overs":
                distance = sum(r[0] for r in got)
                length = sum(r[1] for r in got)
                first, overs = sum(r[2] for r in got), sum(r[3] for r in got)
                percent = 100.0 * distance / max(length, 1)
                ok = percent <= 1 and first == overs
                print(f"| {what:<38} | {percent:6.2f} | {f'{first} of {overs}':>16} | "
                      f"{'':>12} | {'PASS' if ok else 'MISS':>6} |")
            else:
                exact, asked = sum(r[0] for r in got), sum(r[1] for r in got)
                ok = exact == asked
                print(f"| {what:<38} | {'':>6} | {'':>16} | {f'{exact} of {asked}':>12} | "
                      f"{'PASS' if ok else 'MISS':>6} |")
            missed += 0 if ok else 1
        print()
        print("targets: CER <= 1 % and the first character of every over copied; "
              "--tone: the asked station's text exactly, every time")
        return 1 if missed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
