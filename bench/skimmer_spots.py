#!/usr/bin/env python3
"""The spot benchmark of the skimmer: keys bands of stations calling CQ and
working each other, decodes them, and scores the spots made.

    bench/skimmer_spots.py [--build DIR] [--bands N] [--keep DIR] [--jobs N] [--skimmer PROGRAM]

Each band is a few minutes of a receiver's USB audio at 12000 Hz (dial
14000.0 kHz). Row "wide": 6 to 12 stations between 300 and 4500 Hz, at
least 80 Hz apart, 6 to 30 dB SNR each (tone power against white noise in
2500 Hz); row "crowded": 8 to 16 stations in 500-3500 Hz, at least 60 Hz
apart, 3 to 30 dB. Each station 14 to 36 WPM, some hand-keyed (5 to 15 % jitter),
fading, drifting (up to 20 Hz), with Farnsworth spacing or with clicks, starting 0 to 20 s
apart. A station keys a random run of transmissions: CQ calls of several
forms (CQ CQ DE K1ABC K1ABC K, CQ TEST K1ABC, CQ DX K1ABC K1ABC K, ...) and
QSO texts with other calls (bench/qso_text.py), its own call of a random
shape and ITU prefix, sometimes portable or with a prefix (K1ABC/P,
DL/K1ABC). One keyer run per station, mixed with the noise here.

The bands are decoded by vellotap-skimmer (audio input, --dial-khz
14000, --tsv), or where the build has none by the tests' spot_band helper,
which gives the multi-listener's items, each with its frequency, to the
spotter as the program does; --skimmer names either. Scores:
  - CQ calls spotted: of the CQ calls keyed (one per CQ transmission), the
    share with a spot of that call within 0.3 kHz of the station no later
    than 30 s after the end of the CQ (an earlier spot of the same station
    counts: the hold time stops a second one);
  - busted: of the spots made, the share whose call was not keyed by a
    station within 0.15 kHz of the spot (the spot's frequency has 0.1 kHz
    steps);
  - stray spots from 60 s of noise alone, of speech (espeak-ng) over noise,
    and of RTTY (45.45 Bd, 170 Hz shift) over noise: none allowed.
Targets: CQ calls spotted >= 95 %, busted <= 1 %, no stray spot.
Needs /usr/bin/python3 with numpy, and espeak-ng for the speech row.
Band i of a row takes its choices from the seed i.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qso_text import qso_text  # noqa: E402

RATE = 12000
DIAL_KHZ = 14000.0
NOISE_SIGMA = 0.002  # the white noise's standard deviation, full scale 1: 16 stations at 30 dB stay below full scale

MORSE = {
    "A": ".-", "B": "-...", "C": "-.-.", "D": "-..", "E": ".", "F": "..-.", "G": "--.",
    "H": "....", "I": "..", "J": ".---", "K": "-.-", "L": ".-..", "M": "--", "N": "-.",
    "O": "---", "P": ".--.", "Q": "--.-", "R": ".-.", "S": "...", "T": "-", "U": "..-",
    "V": "...-", "W": ".--", "X": "-..-", "Y": "-.--", "Z": "--..", "0": "-----",
    "1": ".----", "2": "..---", "3": "...--", "4": "....-", "5": ".....", "6": "-....",
    "7": "--...", "8": "---..", "9": "----.", "/": "-..-.", "?": "..--..", "=": "-...-",
    ".": ".-.-.-", ",": "--..--",
}

# Prefixes of the ITU series, of every shape: one letter, two letters, a
# letter and a figure, a figure and a letter.
PREFIXES = ["K", "W", "N", "AA", "KB", "WA", "G", "M", "F", "I", "DL", "DK", "DJ", "ON", "PA",
            "OH", "SM", "LA", "OZ", "OK", "OM", "SP", "HA", "YO", "LZ", "UA", "UR", "EA", "CT",
            "JA", "JH", "VK", "ZL", "ZS", "PY", "LU", "VE", "XE", "HB", "OE", "S5", "9A", "E7",
            "4X", "A6", "5B", "9H", "3D", "T7", "YB", "HS", "BY", "V5", "Z3", "4L"]
LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"


def call_sign(rng):
    prefix = rng.choice(PREFIXES)
    if prefix == "3D":
        prefix = "3DA"
    call = prefix + rng.choice("0123456789") + "".join(
        rng.choice(LETTERS) for _ in range(rng.choice([1, 2, 2, 3, 3, 3])))
    r = rng.random()
    if r < 0.08:
        call += rng.choice(["/P", "/M", "/QRP"])
    elif r < 0.12:
        call = rng.choice(["DL", "F", "EA", "G", "OH"]) + "/" + call
    return call


def cq_text(rng, call):
    forms = [
        "CQ CQ DE {c} {c} K",
        "CQ CQ CQ DE {c} {c} {c} K",
        "CQ CQ DE {c} {c} {c} PSE K",
        "CQ DX CQ DX DE {c} {c} K",
        "CQ TEST {c} {c}",
        "CQ TEST {c}",
        "TEST {c} {c} TEST",
        "CQ CQ DE {c} K",
        "CQ {c} {c} {c} K",
    ]
    return rng.choice(forms).format(c=call)


def station_plan(rng):
    """A station's transmissions: (text, is_cq), and its own call."""
    me = call_sign(rng)
    plan = []
    for _ in range(rng.randint(2, 4)):
        if rng.random() < 0.6:
            plan.append((cq_text(rng, me), True))
        else:
            other = call_sign(rng)
            text = qso_text(rng)
            # A contact of our own stations: their calls in place of the
            # generator's.
            plan.append((f"{other} DE {me} " + text, False))
    return me, plan


def gaps_s(wpm, farnsworth_wpm):
    """The dot, letter gap and word gap in seconds, as the keyer keys them
    (with Farnsworth spacing the gaps are stretched)."""
    dot = 1.2 / wpm
    if not farnsworth_wpm:
        return dot, 3 * dot, 7 * dot
    extra = (60.0 * wpm - 37.2 * farnsworth_wpm) / (farnsworth_wpm * wpm)
    return dot, 3 * extra / 19, 7 * extra / 19


def duration_s(text, timing):
    """Seconds from the first element of `text` to the end of its last."""
    dot, letter_gap, word_gap = timing
    total = 0.0
    words = text.split()
    for wi, word in enumerate(words):
        chars = [MORSE[c] for c in word if c in MORSE]
        for ci, code in enumerate(chars):
            total += (sum(1 if e == "." else 3 for e in code) + len(code) - 1) * dot
            if ci + 1 < len(chars):
                total += letter_gap
        if wi + 1 < len(words):
            total += word_gap
    return total


def read_wave(path):
    with wave.open(path, "rb") as w:
        frames = w.readframes(w.getnframes())
    return np.frombuffer(frames, dtype="<i2").astype(np.float64) / 32768.0


def write_wave(path, samples):
    clipped = np.clip(samples, -1, 32767 / 32768)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((clipped * 32768).astype("<i2").tobytes())


def amplitude_for(snr_db):
    # A^2/2 over the noise power in 2500 Hz: sigma^2 * 2500 / (RATE / 2).
    noise_2500 = NOISE_SIGMA ** 2 * 2500 / (RATE / 2)
    return (2 * noise_2500 * 10 ** (snr_db / 10)) ** 0.5


def key(keyer, text, out, tone, wpm, amplitude, lead_s, extra):
    subprocess.run([keyer, "--rate", str(RATE), "--tone", f"{tone:.1f}", "--wpm", str(wpm),
                    "--amplitude", f"{amplitude:.6f}", "--lead-ms", str(int(lead_s * 1000)),
                    "--tail-ms", "500", "-o", out] + extra + ["--", text],
                   check=True, stderr=subprocess.DEVNULL)


def spots_of(decoder, path):
    """The spots of a band, through vellotap-skimmer or the spot_band helper
    (the same TSV lines)."""
    if os.path.basename(decoder) == "vellotap-skimmer":
        command = [decoder, "--tsv", "--dial-khz", str(DIAL_KHZ), "--start", "1970-01-01T00:00Z",
                   "--threads", "1", path]
    else:
        command = [decoder, "--tsv", "--dial-khz", str(DIAL_KHZ), path]
    run = subprocess.run(command, check=True, capture_output=True, text=True, timeout=600)
    spots = []
    for line in run.stdout.splitlines():
        fields = line.split("\t")
        hh, mm, ss = fields[0][11:19].split(":")
        t = int(hh) * 3600 + int(mm) * 60 + int(ss)
        spots.append({"time": t, "khz": float(fields[2]), "call": fields[3], "kind": fields[7]})
    return spots


def make_band(seed, work, keyer, crowded):
    rng = random.Random(seed * 2 + crowded)
    if crowded:
        # 8 to 16 stations in 3 kHz, 60 Hz apart or more.
        n = rng.randint(8, 16)
        low, high, spacing, snr_low = 500, 3500, 60, 3
    else:
        n = rng.randint(6, 12)
        low, high, spacing, snr_low = 300, 4500, 80, 6
    pitches = []
    while len(pitches) < n:
        p = rng.uniform(low, high)
        if all(abs(p - q) >= spacing for q in pitches):
            pitches.append(p)
    stations = []
    mix = None
    for i, pitch in enumerate(pitches):
        wpm = rng.randint(14, 36)
        snr = rng.uniform(snr_low, 30)
        start = rng.uniform(0, 20)
        me, plan = station_plan(rng)
        text = " ".join(t for t, _ in plan)
        extra = []
        if rng.random() < 0.3:
            extra += ["--jitter", str(rng.randint(5, 15)), "--seed", str(seed * 100 + i)]
        if rng.random() < 0.2:
            extra += ["--fade-db", str(rng.randint(3, 10)), "--fade-period", str(rng.randint(3, 10)),
                      "--seed", str(seed * 100 + i)]
        if rng.random() < 0.2:
            extra += ["--drift-hz", str(rng.randint(-20, 20))]
        farnsworth = wpm - rng.randint(4, 8) if rng.random() < 0.1 and wpm >= 18 else 0
        if farnsworth:
            extra += ["--farnsworth", str(farnsworth)]
        if rng.random() < 0.1:
            extra += ["--clicks", str(rng.randint(1, 5)), "--click-level", "0.5",
                      "--seed", str(seed * 100 + i)]
        path = os.path.join(work, f"band{seed}_{crowded}_{i}.wav")
        key(keyer, text, path, pitch, wpm, amplitude_for(snr), start, extra)
        samples = read_wave(path)
        os.unlink(path)
        mix = samples if mix is None else (
            np.pad(mix, (0, max(0, len(samples) - len(mix)))) +
            np.pad(samples, (0, max(0, len(mix) - len(samples)))))
        # When each CQ ends: the keyer keys the texts one after another with
        # a word gap between them (jitter moves this a little).
        timing = gaps_s(wpm, farnsworth)
        t = start
        cqs = []
        for part, is_cq in plan:
            t_end = t + duration_s(part, timing)
            if is_cq:
                cqs.append(t_end)
            t = t_end + timing[2]
        calls = set()
        for part, _ in plan:
            calls.update(part.split())
        stations.append({"call": me, "khz": DIAL_KHZ + pitch / 1000, "cq_ends": cqs,
                         "words": calls, "snr": snr, "wpm": wpm})
    noise = np.random.default_rng(seed).normal(0, NOISE_SIGMA, len(mix))
    path = os.path.join(work, f"band{seed}{'c' if crowded else ''}.wav")
    write_wave(path, mix + noise)
    return path, stations, len(mix) / RATE


def score_band(seed, work, keyer, spot_band, crowded):
    path, stations, seconds = make_band(seed, work, keyer, crowded)
    spots = spots_of(spot_band, path)
    cq_total = cq_spotted = 0
    missed = []
    for s in stations:
        for t_end in s["cq_ends"]:
            cq_total += 1
            ok = any(sp["call"] == s["call"] and abs(sp["khz"] - s["khz"]) <= 0.3 and
                     sp["time"] <= t_end + 30 for sp in spots)
            cq_spotted += ok
            if not ok:
                missed.append(f"{s['call']}@{s['khz']:.2f} ({s['snr']:.0f} dB {s['wpm']} WPM, CQ end {t_end:.0f} s)")
    busted = []
    for sp in spots:
        near = [s for s in stations if abs(s["khz"] - sp["khz"]) <= 0.15]
        if not any(sp["call"] in s["words"] for s in near):
            busted.append(f"{sp['call']}@{sp['khz']:.1f}")
    return {"seed": seed, "seconds": seconds, "cq_total": cq_total, "cq_spotted": cq_spotted,
            "spots": len(spots), "busted": busted, "missed": missed}


def stray_rows(work, spot_band, keep):
    rng = np.random.default_rng(7)
    rows = {}
    noise = rng.normal(0, NOISE_SIGMA, 60 * RATE)
    path = os.path.join(work, "noise.wav")
    write_wave(path, noise)
    rows["noise"] = spots_of(spot_band, path)

    if shutil.which("espeak-ng"):
        raw = os.path.join(work, "speech_raw.wav")
        text = ("CQ CQ this is a test of the skimmer. Calling CQ from K1ABC, kilo one alpha bravo "
                "charlie. The weather here is fine, the rig is a transceiver and the antenna a "
                "dipole. Five nine nine, seven three, good luck in the contest. ") * 3
        subprocess.run(["espeak-ng", "-w", raw, "-s", "150", text], check=True)
        with wave.open(raw, "rb") as w:
            speech_rate = w.getframerate()
            speech = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
        # To 12000 Hz by linear interpolation (speech below 6 kHz survives).
        t_new = np.arange(int(len(speech) * RATE / speech_rate)) / RATE
        speech = np.interp(t_new, np.arange(len(speech)) / speech_rate, speech)
        speech *= 0.3 / max(1e-9, np.max(np.abs(speech)))
        path = os.path.join(work, "speech.wav")
        write_wave(path, speech + rng.normal(0, NOISE_SIGMA, len(speech)))
        rows["speech"] = spots_of(spot_band, path)

    # RTTY: 45.45 Bd, mark 2125 Hz, space 2295 Hz, random 5-bit characters
    # with start and 1.5 stop bits, continuous phase.
    baud = 45.45
    bits = []
    for _ in range(int(60 * baud / 7.5)):
        bits += [0] + [int(b) for b in rng.integers(0, 2, 5)] + [1, 1]
    samples_per_bit = RATE / baud
    n = int(len(bits) * samples_per_bit)
    bit_at = np.array(bits)[(np.arange(n) / samples_per_bit).astype(int)]
    freq = np.where(bit_at == 1, 2125.0, 2295.0)
    phase = 2 * np.pi * np.cumsum(freq) / RATE
    path = os.path.join(work, "rtty.wav")
    write_wave(path, amplitude_for(20) * np.sin(phase) + rng.normal(0, NOISE_SIGMA, n))
    rows["rtty"] = spots_of(spot_band, path)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--bands", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--keep", help="keep the recordings in this folder")
    parser.add_argument("--skimmer", help="decode with this vellotap-skimmer or spot_band (the "
                        "build's vellotap-skimmer, else its tests/spot_band)")
    args = parser.parse_args()
    keyer = os.path.join(args.build, "vellotap-keyer")
    spot_band = args.skimmer or os.path.join(args.build, "vellotap-skimmer")
    if not args.skimmer and not os.access(spot_band, os.X_OK):
        spot_band = os.path.join(args.build, "tests", "spot_band")
    print(f"decoding with {os.path.basename(spot_band)}")
    for program in (keyer, spot_band):
        if not os.access(program, os.X_OK):
            sys.exit(f"no {program}: build the project first (with the listener and the tests)")
    work = args.keep or tempfile.mkdtemp()
    os.makedirs(work, exist_ok=True)
    try:
        rows = {}
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for crowded in (False, True):
                rows["crowded" if crowded else "wide"] = list(pool.map(
                    lambda s: score_band(s, work, keyer, spot_band, crowded), range(args.bands)))
        strays = stray_rows(work, spot_band, args.keep)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    print("wide: 6-12 stations in 300-4500 Hz, 80 Hz apart or more, 6-30 dB; "
          "crowded: 8-16 stations in 500-3500 Hz, 60 Hz apart or more, 3-30 dB")
    for name, results in rows.items():
        cq_total = sum(r["cq_total"] for r in results)
        cq_spotted = sum(r["cq_spotted"] for r in results)
        spots = sum(r["spots"] for r in results)
        busted = [b for r in results for b in r["busted"]]
        minutes = sum(r["seconds"] for r in results) / 60
        print(f"{name}: {args.bands} bands, {minutes:.1f} minutes, {spots} spots; "
              f"CQ calls spotted within 30 s: {cq_spotted} of {cq_total} "
              f"({100 * cq_spotted / max(1, cq_total):.1f} %, target >= 95 %); "
              f"busted: {len(busted)} ({100 * len(busted) / max(1, spots):.2f} %, target <= 1 %)")
    for name, row in strays.items():
        print(f"stray spots from {name}: {len(row)} (target 0)")
    for name, results in rows.items():
        for r in results:
            for m in r["missed"]:
                print(f"  {name} band {r['seed']}: not spotted: {m}")
            for b in r["busted"]:
                print(f"  {name} band {r['seed']}: busted: {b}")
    for name, row in strays.items():
        for sp in row:
            print(f"  {name}: stray: {sp['call']}@{sp['khz']:.1f}")


if __name__ == "__main__":
    main()
