"""The exact decoder from Python: its text is the vellotap program's."""

import numpy as np
import pytest

import vellotap
from conftest import SOURCE_DIR, key, run, wave_samples


def program_text(*argv):
    """What vellotap prints after its "- decoded morse data:" line."""
    out = run("vellotap", *argv)
    marker = "- decoded morse data:\n"
    assert marker in out, out
    return out.split(marker, 1)[1].removesuffix("\n")


def test_decode_equals_the_program_on_the_sample():
    sample = SOURCE_DIR / "samples" / "cq.wav"
    assert vellotap.decode(sample) == program_text(sample) == "CQ CQ DE VELLOTAP K"
    assert vellotap.decode(sample, notation=True) == program_text("-m", sample)
    assert vellotap.decode_wave(sample.read_bytes()) == program_text(sample)


def test_decode_pcm_and_dotdash_equal_the_program(tmp_path):
    path = key(tmp_path / "fast.wav", "PARIS 73", "--wpm", "35", "--rate", "11025")
    samples, rate = wave_samples(path)
    raw = tmp_path / "fast.raw"
    raw.write_bytes(samples.tobytes())
    expected = program_text("-r", rate, 1, 16, raw)
    assert vellotap.decode_pcm(samples, rate) == expected
    assert vellotap.decode_pcm(samples.tobytes(), rate, 1, 16) == expected
    assert vellotap.decode(raw, raw=(rate, 1, 16)) == expected
    stereo = np.repeat(samples, 2).reshape(-1, 2)
    assert vellotap.decode_pcm(stereo, rate) == vellotap.decode_wave(path.read_bytes())
    assert vellotap.decode_pcm(samples, rate, optimize=False) == program_text(
        "-o", "-r", rate, 1, 16, raw)
    dots = tmp_path / "morse.txt"
    dots.write_bytes(b"-.-. --.- / -.. .")
    assert vellotap.decode(dots) == vellotap.decode_dotdash("-.-. --.- / -.. .") \
        == program_text(dots)


def test_help_reads_well():
    import pydoc
    page = pydoc.render_doc(vellotap, renderer=pydoc.plaintext)
    for name in ("listen(", "listen_file(", "Listener", "MultiListener", "decode(", "text("):
        assert name in page
    for call in (vellotap.listen, vellotap.Listener.feed, vellotap.decode_pcm, vellotap.text):
        assert call.__doc__
