#!/usr/bin/python3
"""The "nothing to copy" benchmark of vellotap-listen; run it through
bench/nothing_to_copy.sh, which documents the set and the options.

Makes recordings that hold no Morse (speech from espeak-ng, alone and over
noise; pink and brown noise and plucked notes from sox; data modes, carriers,
hum, sweeps and music-like notes from bench/nonmorse.py), decodes each in the
single mode and with --all, and prints the characters a minute each gives
and how many runs ended with exit status 3 (nothing found).
"""

import argparse
import concurrent.futures
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import wave
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nonmorse  # noqa: E402

RATES = [8000, 12000, 44100]
DECODE_TIMEOUT_S = 120

PROSE = [
    "The weather service expects light rain in the morning, clearing by noon, with winds "
    "from the north west at ten to fifteen kilometres an hour and a high of eighteen degrees.",
    "Good evening and welcome to the news. The council met today to discuss the new bridge, "
    "which will link the old town with the harbour and is due to open next spring.",
    "Please stand clear of the doors. The next train to the airport leaves from platform "
    "four in six minutes. Passengers for the coast should change at the central station.",
    "In the first half of the match the home side pressed hard, but the visitors held on "
    "and scored twice on the break; the crowd fell silent as the whistle went.",
    "Mix the flour, the sugar and a pinch of salt, then add the eggs one at a time and stir "
    "until smooth. Bake for forty minutes, or until a knife comes out clean.",
    "This is a test of the emergency broadcast system. Had this been an actual emergency, "
    "you would have been told where to go and what to do. This concludes the test.",
]
VOICES = ["en", "en-us", "de", "fr", "es", "it", "nl", "pl", "sv", "pt"]

# kind, recordings, what.
SET = [
    ("speech", 4, "speech (espeak-ng)"),
    ("speech-noise", 4, "speech over white noise 0-15 dB"),
    ("pink", 2, "pink noise (sox)"),
    ("brown", 2, "brown noise (sox)"),
    ("notes", 2, "plucked notes (sox)"),
    ("music", 2, "music-like notes and chords"),
    ("rtty", 3, "RTTY 45.45 baud, 170 Hz shift"),
    ("rtty-noise", 2, "RTTY over noise 5-20 dB"),
    ("psk31", 3, "PSK31"),
    ("ft8", 3, "8-FSK, FT8-like slots"),
    ("carrier", 2, "steady carriers"),
    ("hum", 2, "mains hum and harmonics"),
    ("sweep", 2, "sweeps 200-3000 Hz"),
]


def read_wave(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2") / 32768.0


def add_noise(rng, samples, rate, snr_db):
    power = np.mean(samples ** 2)
    sigma = np.sqrt(power / 10 ** (snr_db / 10) * (rate / 2) / 2500)
    return samples + rng.normal(0, sigma, len(samples))


def sox(*args):
    # -R: the same noise every run.
    subprocess.run(["sox", "-R", *args], check=True, stderr=subprocess.DEVNULL)


class Bench:
    def __init__(self, options, work):
        self.options = options
        self.work = work
        self.decoder = shlex.split(options.decoder)

    def speech(self, rng, rate, seconds, path, noisy):
        raw = path + ".speech.wav"
        text = " ".join(rng.permutation(PROSE))
        subprocess.run(["espeak-ng", "-v", str(rng.choice(VOICES)), "-s",
                        str(int(rng.integers(130, 190))), "-p", str(int(rng.integers(20, 80))),
                        "-w", raw, text], check=True, stderr=subprocess.DEVNULL)
        fitted = path + ".fitted.wav"
        # Resampled to the rate, repeated to the length.
        sox(raw, "-r", str(rate), "-b", "16", fitted, "repeat", "3", "trim", "0", str(seconds))
        samples = read_wave(fitted)
        for f in (raw, fitted):
            os.remove(f)
        samples = samples / (np.max(np.abs(samples)) or 1) * 10 ** (rng.uniform(-20, -3) / 20)
        if noisy:
            samples = add_noise(rng, samples, rate, rng.uniform(0, 15))
        nonmorse.write(path, rate, samples)

    def notes(self, rng, rate, seconds, path):
        parts = []
        total = 0.0
        while total < seconds:
            length = float(rng.choice([0.15, 0.25, 0.4, 0.6]))
            part = f"{path}.{len(parts)}.wav"
            sox("-n", "-r", str(rate), "-b", "16", part, "synth", f"{length}", "pluck",
                f"%{int(rng.integers(-15, 10))}", "vol", "0.5")
            parts.append(part)
            total += length
        sox(*parts, path)
        for part in parts:
            os.remove(part)

    def make(self, kind, index, rate, seconds, path):
        seed = zlib.crc32(f"{self.options.seed}:{kind}:{index}".encode())
        rng = np.random.default_rng(seed)
        if kind in ("speech", "speech-noise"):
            self.speech(rng, rate, seconds, path, kind == "speech-noise")
        elif kind in ("pink", "brown"):
            sox("-n", "-r", str(rate), "-b", "16", path, "synth", str(seconds), kind + "noise",
                "vol", f"{10 ** (rng.uniform(-20, -3) / 20):.4f}")
        elif kind == "notes":
            self.notes(rng, rate, seconds, path)
        elif kind == "rtty-noise":
            nonmorse.write(path, rate, nonmorse.make("rtty", rate, seconds, seed,
                                                     float(rng.uniform(5, 20))))
        else:
            nonmorse.write(path, rate, nonmorse.make(kind, rate, seconds, seed))

    def characters(self, path, every):
        """Characters decoded (word gaps and line ends not counted) and the
        exit status."""
        args = self.decoder + (["--all"] if every else []) + ["--tsv", path]
        try:
            result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    timeout=DECODE_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return -1, -1
        count = 0
        for line in result.stdout.decode("latin-1").splitlines():
            fields = line.split("\t")
            if len(fields) >= 5 and fields[4] not in ("space", "newline"):
                count += 1
        return count, result.returncode

    def recording(self, kind, index):
        rate = RATES[(zlib.crc32(kind.encode()) + index) % len(RATES)]
        path = os.path.join(self.work, f"{kind}-{index}-{rate}.wav")
        self.make(kind, index, rate, self.options.seconds, path)
        with wave.open(path) as w:
            minutes = w.getnframes() / w.getframerate() / 60
        single, single_status = self.characters(path, False)
        every, every_status = self.characters(path, True)
        if self.options.keep and (single > 0 or every > 0):
            shutil.copy(path, self.options.keep)
        os.remove(path)
        return minutes, single, single_status, every, every_status


def main():
    parser = argparse.ArgumentParser(prog="nothing_to_copy.sh")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--keep", default="")
    parser.add_argument("--seed", default="1")
    parser.add_argument("--decoder", required=True)
    options = parser.parse_args()
    if options.keep:
        os.makedirs(options.keep, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vellotap-nothing-bench-")
    try:
        bench = Bench(options, work)
        results = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
            futures = {pool.submit(bench.recording, kind, i): kind
                       for kind, count, _ in SET for i in range(count)}
            for future in concurrent.futures.as_completed(futures):
                results.setdefault(futures[future], []).append(future.result())

        print(f"decoder: {options.decoder}; {options.seconds:g} s a recording, "
              f"rates {', '.join(map(str, RATES))} Hz, seed {options.seed}")
        print()
        print(f"| {'recordings':<34} | files | minutes | chars/min | chars/min --all | "
              f"exit 3 | exit 3 --all | result |")
        print(f"|{'-' * 36}|-------|---------|-----------|-----------------|--------|"
              f"--------------|--------|")
        missed = 0
        totals = [0.0, 0, 0, 0, 0, 0]
        for kind, count, what in SET:
            rows = results[kind]
            minutes = sum(r[0] for r in rows)
            single = sum(max(r[1], 0) for r in rows)
            every = sum(max(r[3], 0) for r in rows)
            quiet = sum(r[2] == 3 for r in rows)
            quiet_all = sum(r[4] == 3 for r in rows)
            hung = sum(r[1] < 0 or r[3] < 0 for r in rows)
            ok = single / minutes <= 1 and every / minutes <= 1 and hung == 0
            missed += 0 if ok else 1
            for k, v in enumerate((minutes, single, every, quiet, quiet_all, len(rows))):
                totals[k] += v
            print(f"| {what:<34} | {len(rows):>5} | {minutes:7.1f} | {single / minutes:9.1f} | "
                  f"{every / minutes:15.1f} | {f'{quiet}/{len(rows)}':>6} | "
                  f"{f'{quiet_all}/{len(rows)}':>12} | {'PASS' if ok else 'MISS':>6} |")
        minutes, single, every, quiet, quiet_all, files = totals
        print(f"| {'all':<34} | {files:>5} | {minutes:7.1f} | {single / minutes:9.1f} | "
              f"{every / minutes:15.1f} | {f'{quiet}/{files}':>6} | "
              f"{f'{quiet_all}/{files}':>12} | {'PASS' if missed == 0 else 'MISS':>6} |")
        print()
        print("target: at most 1 character a minute in both modes, for every kind; "
              "exit status 3 where nothing is copied")
        return 1 if missed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
