"""What the module's tests share: the programs of the build folder, and
recordings keyed by vellotap-keyer into a temporary folder."""

import os
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest

BUILD_DIR = Path(os.environ.get("VELLOTAP_BUILD_DIR", "build")).resolve()
SOURCE_DIR = Path(os.environ.get("VELLOTAP_SOURCE_DIR", ".")).resolve()

TEXT = "CQ CQ DE VELLOTAP K"


def program(name):
    path = BUILD_DIR / name
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return str(path)


def run(*argv, stdin=None):
    """Runs a program of the build folder; its standard output, as text."""
    done = subprocess.run([program(argv[0]), *map(str, argv[1:])], input=stdin,
                          capture_output=True, timeout=120, check=False)
    assert done.returncode in (0, 3), done.stderr.decode(errors="replace")
    return done.stdout.decode()


def key(path, text=TEXT, *options):
    """Keys `text` into the WAVE file `path` with the project's keyer."""
    run("vellotap-keyer", "-o", path, *options, text)
    return path


def wave_samples(path):
    """The 16-bit mono samples and the rate of a plain WAVE file the keyer wrote."""
    data = Path(path).read_bytes()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    rate = struct.unpack_from("<I", data, 24)[0]
    channels, bits = struct.unpack_from("<H", data, 22)[0], struct.unpack_from("<H", data, 34)[0]
    assert (channels, bits) == (1, 16)
    start = data.index(b"data") + 8
    return np.frombuffer(data[start:], dtype="<i2").copy(), rate


@pytest.fixture(scope="session")
def keyed(tmp_path_factory):
    """A noisy keyed recording (16-bit mono, 8000 Hz) and its samples."""
    path = key(tmp_path_factory.mktemp("keyed") / "keyed.wav", TEXT,
               "--snr-db", "12", "--seed", "4", "--wpm", "22", "--tone", "650")
    samples, rate = wave_samples(path)
    return path, samples, rate
