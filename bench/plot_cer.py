#!/usr/bin/env python3
"""Draws CER-against-SNR curves into a PNG with matplotlib.

    bench/plot_cer.py OUT.png < DATA.json

DATA is {"title": ..., "count": recordings a point, "lines": [[label,
[[snr_db, cer_percent], ...]], ...]}; bench/listen_accuracy.py writes it.
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

STYLES = [dict(marker="o", linestyle="-"), dict(marker="s", linestyle="--"),
          dict(marker="^", linestyle=":")]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: plot_cer.py OUT.png < DATA.json")
    data = json.load(sys.stdin)
    fig, ax = plt.subplots(figsize=(8, 5), dpi=100)
    snrs = []
    for k, (label, points) in enumerate(data["lines"]):
        x = [p[0] for p in points]
        y = [p[1] for p in points]
        snrs += x
        ax.plot(x, y, linewidth=2, label=label, **STYLES[k % len(STYLES)])
    ax.set_title(f"{data['title']}, {data['count']} recordings a point")
    ax.set_xlabel("SNR in 2500 Hz (dB)")
    ax.set_ylabel("CER (%)")
    ax.set_xlim(min(snrs) - 1, max(snrs) + 1)
    ax.set_ylim(0, 100)
    ax.grid(True, alpha=0.4)
    ax.legend()
    fig.tight_layout()
    fig.savefig(sys.argv[1])


if __name__ == "__main__":
    main()
