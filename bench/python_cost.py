#!/usr/bin/env python3
"""The cost of the Python module over the C library: an hour of keyed audio
through the listener, from C (bench/listen_library_time.c, built here against
the build's libvellotap.a) and from Python (vellotap.Listener fed the same
pieces, as int16 and as float32 arrays, and vellotap.listen on the whole
array), the best of several runs each, and the characters decoded compared.

    /usr/bin/python3 bench/python_cost.py [--build DIR] [--dir DIR] [--runs N]
                                          [--piece N]

--build DIR   the build with vellotap-keyer, the module (DIR/python) and
              lib/libvellotap.a (build, next to bench/)
--dir DIR     where the hour of audio is kept between runs
              (${TMPDIR:-/tmp}/vellotap-bench)
--runs N      timed runs of each form, taking turns; the fastest counts (5)
--piece N     samples fed at a time (4096: half a second at 8000 Hz)

The hour is made of 3-minute stretches keyed by vellotap-keyer with varied
texts, speeds (12 to 35 WPM), tones (450 to 1100 Hz), noise (3 to 20 dB),
fading, jitter, and stretches of silence, at 8000 Hz, 16-bit mono. Goal: each
Python form within 5% of the C library. Exits 1 when one misses it or
decodes other characters than C.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from qso_text import qso_text  # noqa: E402

RATE = 8000
HOUR_S = 3600
STRETCH_S = 180
GOAL = 1.05


def make_hour(keyer, path):
    """Keys the hour into `path` (raw 16-bit mono) unless it is there."""
    if path.exists():
        return
    rng = random.Random(26)
    pieces = []
    total = 0
    with tempfile.TemporaryDirectory() as work:
        while total < HOUR_S * RATE:
            text = " ".join(qso_text(rng) for _ in range(12))
            options = ["--rate", str(RATE), "--wpm", str(rng.randint(12, 35)),
                       "--tone", str(rng.randint(450, 1100)),
                       "--snr-db", f"{rng.uniform(3, 20):.1f}", "--seed", str(rng.randint(1, 10**6)),
                       "--tail-ms", str(rng.randint(500, 8000))]
            if rng.random() < 0.4:
                options += ["--fade-db", f"{rng.uniform(3, 20):.0f}"]
            if rng.random() < 0.4:
                options += ["--jitter", f"{rng.uniform(5, 20):.0f}"]
            out = Path(work) / "stretch.raw"
            subprocess.run([keyer, "--raw", "-o", str(out), *options, text], check=True,
                           capture_output=True)
            samples = np.fromfile(out, dtype="<i2")[: STRETCH_S * RATE]
            pieces.append(samples)
            total += len(samples)
    hour = np.concatenate(pieces)[: HOUR_S * RATE]
    path.parent.mkdir(parents=True, exist_ok=True)
    hour.astype("<i2").tofile(path)


def build_c_program(build, work):
    program = work / "listen_library_time"
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", str(program),
                    str(HERE / "listen_library_time.c"), f"-I{HERE.parent / 'include'}",
                    f"-I{build / 'include'}", str(build / "lib" / "libvellotap.a"),
                    "-lstdc++", "-lm", "-lpthread"], check=True)
    return program


def characters(items):
    return sum(1 for item in items if item.kind == 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=HERE.parent / "build")
    parser.add_argument("--dir", type=Path,
                        default=Path(os.environ.get("TMPDIR", "/tmp")) / "vellotap-bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--piece", type=int, default=4096)
    args = parser.parse_args()
    build = args.build.resolve()
    sys.path.insert(0, str(build / "python"))
    import vellotap

    hour_path = args.dir / "hour-8000-mono-python.raw"
    make_hour(str(build / "vellotap-keyer"), hour_path)
    samples = np.fromfile(hour_path, dtype="<i2")
    floats = samples.astype(np.float32) * np.float32(1 / 32768)
    piece = args.piece

    def stream(array):
        def run():
            items = []
            with vellotap.Listener(RATE) as ear:
                for start in range(0, len(array), piece):
                    items += ear.feed(array[start:start + piece])
                items += ear.flush()
            return characters(items)
        return run

    forms = {
        f"Listener.feed, int16 pieces of {piece}": stream(samples),
        f"Listener.feed, float32 pieces of {piece}": stream(floats),
        "listen(), the whole int16 array": lambda: characters(vellotap.listen(samples, RATE)),
    }
    c_name = f"C library (int16 converted, pieces of {piece})"
    best = {}
    counts = {}
    with tempfile.TemporaryDirectory() as work:
        program = build_c_program(build, Path(work))
        # The forms take turns, run after run, so that a change in the
        # machine's load falls on all of them alike.
        for _ in range(args.runs):
            out = subprocess.run([str(program), str(hour_path), str(RATE), str(piece), "1"],
                                 check=True, capture_output=True, text=True)
            seconds, count = out.stdout.split()
            best[c_name] = min(best.get(c_name, float("inf")), float(seconds))
            counts[c_name] = int(count)
            for name, run in forms.items():
                start = time.perf_counter()
                counts[name] = run()
                seconds = time.perf_counter() - start
                best[name] = min(best.get(name, float("inf")), seconds)

    # What a call costs the binding beyond the library: an empty piece.
    with vellotap.Listener(RATE) as ear:
        empty = np.zeros(0, dtype=np.int16)
        calls = 100000
        start = time.perf_counter()
        for _ in range(calls):
            ear.feed(empty)
        call_us = (time.perf_counter() - start) / calls * 1e6

    print(f"an hour of audio at {RATE} Hz ({len(samples)} samples), best of {args.runs} runs")
    print(f"{c_name:48} {best[c_name]:8.3f} s  {counts[c_name]} characters")
    failed = False
    for name in forms:
        ratio = best[name] / best[c_name]
        verdict = "ok" if ratio <= GOAL and counts[name] == counts[c_name] else "MISSED"
        failed |= verdict != "ok"
        print(f"{name:48} {best[name]:8.3f} s  {counts[name]} characters  {ratio:.3f} x C  "
              f"{verdict}")
    pieces = -(-len(samples) // piece)
    print(f"a call of Listener.feed on an empty array: {call_us:.2f} us; "
          f"{pieces} pieces: {pieces * call_us / 1e6:.4f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
