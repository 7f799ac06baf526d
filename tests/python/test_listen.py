"""The listener from Python: every entry point against the program
vellotap-listen, pieces against the whole, int16 against float, the file
reader's formats, and the errors."""

import io
import struct
import threading

import numpy as np
import pytest

import vellotap
from conftest import TEXT, key, run, wave_samples


def tsv(items):
    """Items as the lines of vellotap-listen --tsv."""
    names = {vellotap.Kind.WORD_GAP: "space", vellotap.Kind.LINE_BREAK: "newline"}
    return "".join(f"{i.start:.3f}\t{i.pitch:.1f}\t{i.wpm:.1f}\t{i.snr:.1f}\t"
                   f"{names.get(i.kind, i.text)}\n" for i in items)


def test_every_entry_point_decodes_the_keyed_text(keyed):
    path, samples, rate = keyed
    floats = samples.astype(np.float32) / 32768
    with vellotap.Listener(rate) as ear:
        streamed = ear.feed(floats[: len(floats) // 2]) + ear.feed(floats[len(floats) // 2:])
        streamed += ear.flush()
    channel_items = vellotap.listen(floats, rate, all_signals=True)
    first = [vellotap.Item(*i[2:]) for i in channel_items if i.channel == 1]
    results = {
        "listen float32": vellotap.listen(floats, rate),
        "listen int16": vellotap.listen(samples, rate),
        "listen tone": vellotap.listen(floats, rate, tone=650),
        "Listener": streamed,
        "listen_file": vellotap.listen_file(path),
        "listen_file stream": vellotap.listen_file(io.BytesIO(path.read_bytes())),
        "MultiListener channel 1": first,
    }
    for name, items in results.items():
        assert vellotap.text(items) == TEXT + "\n", name
    assert {i.channel for i in channel_items} == {1}


def test_listen_file_and_text_match_the_program(keyed):
    path, _, _ = keyed
    items = vellotap.listen_file(path)
    assert tsv(items) == run("vellotap-listen", "--tsv", path)
    assert vellotap.text(items) == run("vellotap-listen", path)


@pytest.mark.parametrize("piece", [1, 7, 160, 4096, 65537])
def test_pieces_of_any_size_give_the_items_of_the_whole(keyed, piece):
    _, samples, rate = keyed
    whole = vellotap.listen(samples, rate)
    with vellotap.Listener(rate) as ear:
        items = []
        for start in range(0, len(samples), piece):
            items += ear.feed(samples[start:start + piece])
        items += ear.flush()
        assert ear.state.time == pytest.approx(len(samples) / rate)
    assert items == whole


def test_int16_float32_float64_and_arrays_agree(keyed):
    _, samples, rate = keyed
    from_int = vellotap.listen(samples, rate)
    assert vellotap.listen(samples.astype(np.float32) / np.float32(32768), rate) == from_int
    assert vellotap.listen(samples.astype(np.float64) / 32768, rate) == from_int
    # A strided view is read as its values.
    doubled = np.repeat(samples, 2)[::2]
    assert vellotap.listen(doubled, rate) == from_int
    table = vellotap.listen(samples, rate, as_array=True)
    assert table.dtype == vellotap.ITEM_DTYPE
    assert [vellotap.Item(vellotap.Kind(r[0]), *r[1:]) for r in table.tolist()] == from_int
    multi = vellotap.listen(samples, rate, all_signals=True, as_array=True)
    assert multi.dtype == vellotap.CHANNEL_ITEM_DTYPE
    assert vellotap.text(multi[multi["channel"] == 1]) == TEXT + "\n"


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_samples_that_are_no_number_count_as_zero(keyed, dtype):
    _, samples, rate = keyed
    floats = samples.astype(dtype) / 32768
    zeroed = floats.copy()
    zeroed[1000:1012] = 0
    spoiled = floats.copy()
    spoiled[1000:1012] = [np.nan, np.inf, -np.inf] * 4
    assert vellotap.listen(spoiled, rate) == vellotap.listen(zeroed, rate)
    assert vellotap.text(vellotap.listen(spoiled, rate)) == TEXT + "\n"


def test_two_signals_come_on_two_channels(tmp_path):
    path = key(tmp_path / "two.wav", "TEST DE A1B", "--amplitude", "0.4", "--snr-db", "20",
               "--tone", "600", "--signal", "CQ DE Z9Y",
               "--signal-tone", "1400", "--signal-wpm", "26")
    items = vellotap.listen_file(path, all_signals=True)
    texts = {}
    for item in items:
        texts.setdefault(round(item.channel_hz, -2), []).append(item)
    assert {hz: vellotap.text(i) for hz, i in texts.items()} == {
        600: "TEST DE A1B\n", 1400: "CQ DE Z9Y\n"}


def test_threads_decode_at_once(keyed):
    _, samples, rate = keyed
    expected = vellotap.listen(samples, rate)
    results = [None] * 4

    def work(n):
        results[n] = vellotap.listen(samples, rate)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


def float_wave(samples, rate, tag=3, bits=32, data_first=False, size=None):
    """A float WAVE file of `samples`: tag 3 or 0xFFFE, 32 or 64 bits, the
    data chunk before or after fmt, its size stated or (size) another."""
    values = (samples.astype(np.float64) / 32768).astype("<f4" if bits == 32 else "<f8")
    body = values.tobytes()
    block = bits // 8
    if tag == 0xFFFE:
        fmt = struct.pack("<HHIIHHHHIH14s", tag, 1, rate, rate * block, block, bits, 22, bits,
                          4, 3, bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B,
                                       0x71]))
    else:
        fmt = struct.pack("<HHIIHH", tag, 1, rate, rate * block, block, bits)
    fmt_chunk = b"fmt " + struct.pack("<I", len(fmt)) + fmt
    data_chunk = b"data" + struct.pack("<I", len(body) if size is None else size) + body
    chunks = data_chunk + fmt_chunk if data_first else fmt_chunk + b"LIST\x04\0\0\0abcd" + data_chunk
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def test_the_reader_takes_every_format_the_program_takes(keyed, tmp_path):
    path, samples, rate = keyed
    expected = tsv(vellotap.listen_file(path))
    cases = {
        "8-bit": key(tmp_path / "u8.wav", TEXT, "--snr-db", "12", "--seed", "4", "--wpm", "22",
                     "--tone", "650", "--bits", "8"),
        "24-bit 3 channels 11025 Hz": key(tmp_path / "s24.wav", TEXT, "--bits", "24",
                                          "--channels", "3", "--rate", "11025"),
        "32-bit stereo": key(tmp_path / "s32.wav", TEXT, "--bits", "32", "--channels", "2"),
        "float": float_wave(samples, rate),
        "double, extensible": float_wave(samples, rate, tag=0xFFFE, bits=64),
        "data before fmt": float_wave(samples, rate, data_first=True),
        "size unknown": float_wave(samples, rate, size=0xFFFFFFFF),
    }
    for name, case in cases.items():
        if isinstance(case, bytes):
            case_path = tmp_path / "case.wav"
            case_path.write_bytes(case)
        else:
            case_path = case
        assert tsv(vellotap.listen_file(case_path)) == run("vellotap-listen", "--tsv", case_path), name
    assert tsv(vellotap.listen_file(tmp_path / "case.wav")) == tsv(
        vellotap.listen_file(io.BytesIO(float_wave(samples, rate, size=0))))
    raw = samples.tobytes()
    assert tsv(vellotap.listen_file(io.BytesIO(raw), raw=(rate, 1, 16))) == expected
    floats = (samples.astype(np.float32) / 32768).tobytes()
    assert tsv(vellotap.listen_file(io.BytesIO(floats), raw=(rate, 1, "32f"))) == expected


@pytest.mark.parametrize("call, error, message", [
    (lambda s: vellotap.listen(s.astype(np.int32), 8000), TypeError, "float32, float64 or int16"),
    (lambda s: vellotap.listen(s.reshape(-1, 2), 8000), ValueError, "1-D"),
    (lambda s: vellotap.listen(s, 100), vellotap.Error, "sample rate"),
    (lambda s: vellotap.listen(s, 2**40), vellotap.Error, "sample rate"),
    (lambda s: vellotap.listen(s, 8000.5), TypeError, "whole number"),
    (lambda s: vellotap.listen(s, 8000, band=(3000, 200)), vellotap.Error, "band"),
    (lambda s: vellotap.listen(s, 8000, tone=5000), vellotap.Error, "tone"),
    (lambda s: vellotap.listen(s, 8000, band=5), TypeError, "band"),
    (lambda s: vellotap.MultiListener(8000, max_channels=0), vellotap.Error, ""),
    (lambda s: vellotap.listen_file("no/such/file.wav"), FileNotFoundError, "no/such"),
    (lambda s: vellotap.listen_file(io.BytesIO(b"")), ValueError, "empty input"),
    (lambda s: vellotap.listen_file(io.BytesIO(b"fLaC" + bytes(40))), ValueError, "FLAC"),
    (lambda s: vellotap.listen_file(io.BytesIO(b"RIFF\0\0\0\0WAVEfmt ")), ValueError,
     "truncated"),
    (lambda s: vellotap.listen_file(io.BytesIO(b"not audio at all")), ValueError,
     "not a RIFF/WAVE"),
    (lambda s: vellotap.listen_file(io.BytesIO(b""), raw=(8000, 1, 12)), ValueError, "raw bits"),
    (lambda s: vellotap.listen_file(io.BytesIO(b""), raw=(1000, 1, 16)), ValueError, "rate"),
    (lambda s: vellotap.decode_pcm(s.astype(np.float32), 8000), TypeError, "uint8, int16"),
    (lambda s: vellotap.decode_pcm(s.tobytes(), 8000, 1, 12), vellotap.Error, "bits"),
    (lambda s: vellotap.decode_wave(b"RIFF"), vellotap.Error, ""),
])
def test_bad_input_raises_a_clear_exception(keyed, call, error, message):
    _, samples, _ = keyed
    with pytest.raises(error, match=message):
        call(samples)


def test_library_errors_carry_the_library_message_and_code():
    with pytest.raises(vellotap.Error) as raised:
        vellotap.Listener(100)
    assert isinstance(raised.value, ValueError)
    assert str(raised.value) == vellotap._vellotap.strerror(raised.value.code)


def test_a_closed_listener_refuses_calls(keyed):
    _, samples, rate = keyed
    ear = vellotap.Listener(rate)
    ear.close()
    ear.close()
    with pytest.raises(ValueError, match="closed"):
        ear.feed(samples)
