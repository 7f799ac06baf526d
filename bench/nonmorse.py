#!/usr/bin/python3
"""Audio that is not Morse, for bench/nothing_to_copy.sh: data modes, carriers,
hum, sweeps and music-like notes, each optionally over white noise.

    bench/nonmorse.py KIND RATE SECONDS SEED OUT.wav [SNR_DB]

KIND is one of the keys of KINDS below. SNR_DB adds white noise: the
signal's power against the noise in 2500 Hz. Needs numpy. The same SEED
makes the same file.
"""

import sys
import wave

import numpy as np


def fsk(rng, rate, seconds, symbol_rate, tones, symbols):
    """Continuous-phase FSK: symbol k of `symbols` at tones[k]."""
    n = int(rate * seconds)
    per = rate / symbol_rate
    index = np.minimum((np.arange(n) / per).astype(int), len(symbols) - 1)
    freq = np.asarray(tones)[np.asarray(symbols)[index]]
    return np.sin(2 * np.pi * np.cumsum(freq) / rate + rng.uniform(0, 2 * np.pi))


def rtty(rng, rate, seconds):
    """45.45 baud, 170 Hz shift, 5-bit characters: a start bit (space), five
    data bits and 1.5 stop bits (mark); idle mark between some of them."""
    baud = 45.45
    centre = rng.uniform(700, 2200)
    mark, space = centre + 85, centre - 85
    half_bits = []  # in half bits, for the stop of 1.5 bits
    while len(half_bits) < 2 * baud * seconds + 20:
        if rng.random() < 0.05:
            half_bits += [1] * int(rng.integers(2, 40))  # idle
        half_bits += [0, 0]
        for bit in rng.integers(0, 2, 5):
            half_bits += [int(bit)] * 2
        half_bits += [1, 1, 1]
    return fsk(rng, rate, seconds, 2 * baud, [space, mark], half_bits)


def psk31(rng, rate, seconds):
    """BPSK at 31.25 baud: a 0 reverses the phase with a cosine-shaped dip,
    a 1 keeps it; codes that start and end with 1 and hold no 00, separated
    by 00, as the varicode is."""
    baud = 31.25
    bits = [0] * 32  # the idle preamble
    while len(bits) < baud * seconds + 2:
        code = [1]
        for _ in range(int(rng.integers(0, 9))):
            code.append(1 if code[-1] == 0 else int(rng.integers(0, 2)))
        if code[-1] == 0:
            code.append(1)
        bits += code + [0, 0]
    n = int(rate * seconds)
    per = rate / baud
    t = np.arange(n)
    k = (t / per).astype(int)
    frac = t / per - k
    sign = np.cumprod([1] + [-1 if b == 0 else 1 for b in bits])[: k.max() + 2]
    now, before = sign[k + 1], sign[k]
    # Amplitude: from the last symbol's sign to this one's over the symbol.
    amp = before + (now - before) * (0.5 - 0.5 * np.cos(np.pi * frac))
    f = rng.uniform(500, 2500)
    return amp * np.sin(2 * np.pi * f * t / rate)


def ft8(rng, rate, seconds):
    """8-FSK of 6.25 baud and 6.25 Hz spacing, 79 symbols (12.64 s) in each
    15 s slot from 0.5 s on, several signals in a band of 2 kHz."""
    n = int(rate * seconds)
    out = np.zeros(n)
    for _ in range(int(rng.integers(1, 6))):
        base = rng.uniform(300, 2500)
        level = 10 ** (rng.uniform(-12, 0) / 20)
        for slot in np.arange(0, seconds, 15):
            if rng.random() < 0.3:
                continue
            start = int((slot + 0.5 + rng.uniform(-0.2, 0.3)) * rate)
            length = int(12.64 * rate)
            symbols = rng.integers(0, 8, 79)
            tone = fsk(rng, rate, 12.64, 6.25, base + 6.25 * np.arange(8), symbols)
            edge = np.minimum(1, np.minimum(np.arange(length), length - np.arange(length))
                              / (0.02 * rate))
            end = min(n, start + length)
            if start < n:
                out[start:end] += level * (tone[: end - start] * edge[: end - start])
    return out


def carrier(rng, rate, seconds):
    """One to three steady carriers, drifting a little."""
    t = np.arange(int(rate * seconds)) / rate
    out = np.zeros(len(t))
    for _ in range(int(rng.integers(1, 4))):
        f = rng.uniform(300, 2800)
        drift = rng.uniform(-5, 5)
        out += 10 ** (rng.uniform(-10, 0) / 20) * np.sin(
            2 * np.pi * (f * t + drift * t * t / (2 * seconds)))
    return out


def hum(rng, rate, seconds):
    """Mains hum: 50 or 60 Hz and its harmonics, a buzz."""
    t = np.arange(int(rate * seconds)) / rate
    mains = rng.choice([50.0, 60.0]) * (1 + rng.uniform(-0.002, 0.002))
    out = np.zeros(len(t))
    for h in range(1, 40):
        if h * mains >= rate / 2:
            break
        out += rng.uniform(0, 1) / h * np.sin(2 * np.pi * h * mains * t + rng.uniform(0, 6))
    return out


def sweep(rng, rate, seconds):
    """Repeated sweeps up or down between 200 and 3000 Hz, linear or
    logarithmic, 0.5 to 5 s each, with or without a gap."""
    n = int(rate * seconds)
    out = np.zeros(n)
    pos = 0
    while pos < n:
        length = int(rng.uniform(0.5, 5) * rate)
        lo, hi = sorted(rng.uniform(200, 3000, 2))
        x = np.arange(length) / length
        if rng.random() < 0.5:
            freq = lo + (hi - lo) * x
        else:
            freq = lo * (hi / lo) ** x
        if rng.random() < 0.5:
            freq = freq[::-1]
        chirp = np.sin(2 * np.pi * np.cumsum(freq) / rate)
        end = min(n, pos + length)
        out[pos:end] = chirp[: end - pos]
        pos = end + int(rng.uniform(0, 1.0) * rate * (rng.random() < 0.5))
    return out


def music(rng, rate, seconds):
    """Notes of a scale with harmonics and an attack-decay envelope, a
    melody over held chords, with vibrato."""
    n = int(rate * seconds)
    t = np.arange(n) / rate
    out = np.zeros(n)
    root = 110 * 2 ** (rng.integers(0, 12) / 12)
    scale = [0, 2, 4, 5, 7, 9, 11, 12]
    beat = rng.uniform(0.15, 0.5)

    def note(freq, start, length, level):
        a, b = int(start * rate), min(n, int((start + length) * rate))
        if a >= n:
            return
        tt = t[a:b] - start
        env = np.minimum(1, tt / 0.01) * np.exp(-tt * rng.uniform(1, 6))
        vib = 1 + 0.004 * np.sin(2 * np.pi * 5.5 * tt)
        tone = sum(np.sin(2 * np.pi * h * freq * np.cumsum(vib) / rate) / h ** 1.5
                   for h in range(1, 6) if h * freq < rate / 2)
        out[a:b] += level * env * tone

    time = 0.0
    while time < seconds:
        chord = [root * 2 ** (scale[(d + int(rng.integers(0, 7))) % 8] / 12) for d in (0, 2, 4)]
        for f in chord:
            note(f, time, 8 * beat, 0.3)
        for i in range(8):
            f = 2 * root * 2 ** (scale[int(rng.integers(0, 8))] / 12)
            note(f, time + i * beat, beat * rng.uniform(0.6, 2), 0.6)
        time += 8 * beat
    return out


KINDS = {"rtty": rtty, "psk31": psk31, "ft8": ft8, "carrier": carrier, "hum": hum,
         "sweep": sweep, "music": music}


def write(path, rate, samples):
    data = np.clip(np.round(samples * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(data.tobytes())


def make(kind, rate, seconds, seed, snr_db=None):
    rng = np.random.default_rng(seed)
    signal = KINDS[kind](rng, rate, seconds)
    peak = np.max(np.abs(signal)) or 1
    level = 10 ** (rng.uniform(-30, -6) / 20)
    signal = signal / peak * level
    if snr_db is not None:
        power = np.mean(signal ** 2)
        sigma = np.sqrt(power / 10 ** (snr_db / 10) * (rate / 2) / 2500)
        signal = signal + rng.normal(0, sigma, len(signal))
    return signal


def main():
    if len(sys.argv) not in (6, 7) or sys.argv[1] not in KINDS:
        sys.exit("usage: nonmorse.py " + "|".join(KINDS) + " RATE SECONDS SEED OUT.wav [SNR_DB]")
    kind, rate, seconds, seed, path = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), \
        int(sys.argv[4]), sys.argv[5]
    snr = float(sys.argv[6]) if len(sys.argv) == 7 else None
    write(path, rate, make(kind, rate, seconds, seed, snr))


if __name__ == "__main__":
    main()
