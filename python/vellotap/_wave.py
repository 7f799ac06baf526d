"""The audio reader of vellotap.listen_file: PCM WAVE or raw PCM, read front to
back in pieces and handed out as mono float32 samples (full scale 1.0), so
that memory stays the same whatever the length of the input.

It reads what the command-line listener reads, and converts the samples the
same way, bit for bit:

- "RIFF" or "RF64", "WAVE", then chunks in any order up to the data chunk.
  A data chunk before the fmt chunk is read only from a stream that can seek.
- Format tag 1 (integer PCM: 1 to 8 bits unsigned in a byte, 9 to 32 bits
  signed in 2 to 4 bytes, the container taken from the block align when it
  fits), 3 (IEEE float, 32 or 64 bits), or 0xFFFE holding either.
- A data size of 0, 0x7FFFF000 or 0xFFFFFFFF means "to the end of the input";
  bytes after the stated size that begin no chunk (four printable ASCII
  characters) are more samples. A cut-off frame at the end is dropped.
- Channels are mixed to their mean; integer samples are scaled by
  2^(container bits - 1), 8-bit ones centred on 128; a float sample that is
  not a number or infinite counts as 0.
- Rates from 4000 to 384000 Hz.
"""

from __future__ import annotations

import struct
from typing import BinaryIO, Iterator, NamedTuple

import numpy as np

MIN_RATE_HZ = 4000
MAX_RATE_HZ = 384000

_READ_BYTES = 65536
_PIECE_FRAMES = 65536
_UNKNOWN_SIZES = (0, 0x7FFFF000, 0xFFFFFFFF)
_GUID_TAIL = bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B,
                    0x71])
_TAG_NAMES = {0x0002: "ADPCM", 0x0006: "A-law", 0x0007: "mu-law", 0x0011: "IMA ADPCM",
              0x0031: "GSM 6.10", 0x0050: "MPEG", 0x0055: "MP3", 0x00FF: "AAC", 0x1610: "AAC",
              0x2000: "AC-3", 0xF1AC: "FLAC"}


class AudioFormat(NamedTuple):
    """What the header said (or what raw input was declared as)."""
    rate: int
    channels: int
    bits: int
    is_float: bool
    container_bytes: int


def _foreign(head: bytes) -> str | None:
    if head[:4] == b"fLaC":
        return "a FLAC file"
    if head[:4] == b"OggS":
        return "an Ogg file"
    if head[:3] == b"ID3":
        return "an MP3 file"
    if len(head) >= 2 and head[0] == 0xFF and (head[1] & 0xE0) == 0xE0 and (head[1] & 0x06):
        return "an MP3 file"
    if head[:4] == b"FORM":
        return "an AIFF file"
    if head[4:8] == b"ftyp":
        return "an MP4 or M4A file"
    if head[:4] == b"RIFX":
        return "a big-endian RIFX file"
    if head[:4] == b"riff":
        return "a Wave64 file"
    if head[:4] == b"caff":
        return "a CAF file"
    return None


def settle_format(rate: int, channels: int, bits: int, is_float: bool,
                  container_bytes: int = 0) -> AudioFormat:
    """Checks a format's counts and works out its sample container; raises
    ValueError for one the reader cannot take."""
    if channels <= 0:
        raise ValueError(f"the audio has no channels ({channels})")
    if is_float:
        if bits not in (32, 64):
            raise ValueError(f"{bits}-bit float samples are not supported (32 or 64 bits)")
        container_bytes = bits // 8
    else:
        if bits <= 0 or bits > 32:
            raise ValueError(f"{bits}-bit samples are not supported (1 to 32 bits)")
        least = (bits + 7) // 8
        if container_bytes < least or container_bytes > 4:
            container_bytes = least
    if rate < MIN_RATE_HZ or rate > MAX_RATE_HZ:
        raise ValueError(f"the rate {rate} Hz lies outside {MIN_RATE_HZ} to {MAX_RATE_HZ} Hz")
    return AudioFormat(rate, channels, bits, is_float, container_bytes)


def _decode(data: bytes, fmt: AudioFormat) -> tuple[np.ndarray, np.float32]:
    """The samples of whole frames in `data` as float32 values before scaling,
    one column per channel, and the scale."""
    width = fmt.container_bytes
    if fmt.is_float:
        raw = np.frombuffer(data, dtype="<f4" if width == 4 else "<f8")
        with np.errstate(over="ignore", invalid="ignore"):
            values = np.where(np.isfinite(raw), raw, 0).astype(np.float32)
        return values, np.float32(1.0)
    if width == 1:
        values = (np.frombuffer(data, dtype=np.uint8).astype(np.int16) - 128).astype(np.float32)
        return values, np.float32(1.0 / 128)
    if width == 2:
        return np.frombuffer(data, dtype="<i2").astype(np.float32), np.float32(1.0 / 32768)
    if width == 3:
        b = np.frombuffer(data, dtype=np.uint8).reshape(-1, 3).astype(np.uint32)
        joined = ((b[:, 0] << 8) | (b[:, 1] << 16) | (b[:, 2] << 24)).view(np.int32) >> 8
        return joined.astype(np.float32), np.float32(1.0 / 8388608)
    return np.frombuffer(data, dtype="<i4").astype(np.float32), np.float32(1.0 / 2147483648.0)


def convert(data: bytes, fmt: AudioFormat) -> np.ndarray:
    """Whole frames of `fmt` to mono float32 samples: the mean of each frame."""
    values, scale = _decode(data, fmt)
    channels = fmt.channels
    if channels == 1:
        return values * scale
    frames = values.reshape(-1, channels)
    if channels == 2:
        return (frames[:, 0] + frames[:, 1]) * (scale * np.float32(0.5))
    # Summed channel by channel in float32, as the listener's reader sums.
    total = np.zeros(len(frames), dtype=np.float32)
    for c in range(channels):
        total += frames[:, c]
    return total * (scale / np.float32(channels))


class _Input:
    """A binary stream read ahead into a buffer."""

    def __init__(self, stream: BinaryIO):
        self.stream = stream
        self.read = getattr(stream, "read1", stream.read)
        self.buffer = bytearray()
        self.ended = False

    def more(self) -> None:
        chunk = self.read(_READ_BYTES)
        if not chunk:
            self.ended = True
        else:
            self.buffer += chunk

    def fill(self, want: int) -> None:
        while len(self.buffer) < want and not self.ended:
            self.more()

    def skip(self, count: int) -> bool:
        """Reads past `count` bytes; False when the input ends first."""
        while count > 0:
            if not self.buffer:
                self.more()
                if self.ended and not self.buffer:
                    return False
            used = min(count, len(self.buffer))
            del self.buffer[:used]
            count -= used
        return True

    def seek(self, offset: int) -> None:
        self.stream.seek(offset)
        self.buffer.clear()
        self.ended = False

    def position(self) -> int | None:
        """The stream offset of the first buffered byte, or None if it cannot seek."""
        try:
            if not self.stream.seekable():
                return None
            return self.stream.tell() - len(self.buffer)
        except (AttributeError, OSError):
            return None


def _parse_fmt(body: bytes, size: int) -> AudioFormat:
    tag, channels, rate, _, block_align, bits = struct.unpack_from("<HHIIHH", body)
    if tag == 0xFFFE:
        if size < 40:
            raise ValueError(f"the WAVE file's fmt chunk is too short ({size} bytes)")
        if body[26:40] != _GUID_TAIL:
            raise ValueError("the WAVE_FORMAT_EXTENSIBLE file has an unknown subformat GUID")
        tag = struct.unpack_from("<H", body, 24)[0]
    if tag not in (1, 3):
        name = _TAG_NAMES.get(tag)
        if name is not None:
            raise ValueError(f"the WAVE file holds {name} audio (format tag 0x{tag:04X}), not PCM")
        raise ValueError(f"the WAVE file's format tag 0x{tag:04X} is neither PCM (1) nor IEEE "
                         "float (3)")
    container = block_align // channels if channels and block_align % channels == 0 else 0
    return settle_format(rate, channels, bits, tag == 3, container)


def _open_wave(source: _Input) -> tuple[AudioFormat, int]:
    """Reads the header up to the first sample; returns the format and the
    stated data size (None: to the end)."""
    source.fill(12)
    head = bytes(source.buffer[:12])
    if not head:
        raise ValueError("empty input: no WAVE header")
    foreign = _foreign(head)
    if foreign is not None:
        raise ValueError(f"{foreign}, not a PCM WAVE file")
    n = min(len(head), 4)
    riff = head[:n] == b"RIFF"[:n] or head[:n] == b"RF64"[:n]
    if not riff or (len(head) >= 12 and head[8:12] != b"WAVE"):
        raise ValueError("not a RIFF/WAVE file")
    if len(head) < 12:
        raise ValueError(f"truncated WAVE header: the input ends after {len(head)} bytes, "
                         "before the data chunk")
    del source.buffer[:12]
    consumed = 12
    fmt = None
    early = None  # (offset, size) of a data chunk met before the fmt chunk
    while True:
        source.fill(8)
        if len(source.buffer) < 8:
            if early is not None:
                raise ValueError("the WAVE file has no fmt chunk")
            raise ValueError(f"truncated WAVE header: the input ends after "
                             f"{consumed + len(source.buffer)} bytes, before the data chunk")
        chunk_id = bytes(source.buffer[:4])
        size = struct.unpack_from("<I", source.buffer, 4)[0]
        padded = size + (size & 1)
        if chunk_id == b"data" and fmt is not None:
            del source.buffer[:8]
            return fmt, size
        if chunk_id == b"data" and early is None:
            here = source.position()
            if here is None or size in _UNKNOWN_SIZES:
                raise ValueError("the WAVE file's data chunk comes before its fmt chunk, which "
                                 "only a file can go back to")
            early = (here + 8, size)
            source.seek(here + 8 + padded)
            consumed += 8 + padded
            continue
        if chunk_id == b"fmt " and fmt is None:
            if size < 16:
                raise ValueError(f"the WAVE file's fmt chunk is too short ({size} bytes)")
            want = min(size, 40)
            source.fill(8 + want)
            if len(source.buffer) < 8 + want:
                raise ValueError(f"truncated WAVE header: the input ends after "
                                 f"{consumed + len(source.buffer)} bytes, before the data chunk")
            fmt = _parse_fmt(bytes(source.buffer[8:8 + want]) + bytes(40 - want), size)
            if early is not None:
                source.seek(early[0])
                return fmt, early[1]
        del source.buffer[:8]
        consumed += 8
        if not source.skip(padded):
            if early is not None:
                raise ValueError("the WAVE file has no fmt chunk")
            raise ValueError(f"truncated WAVE header: the input ends after {consumed} bytes, "
                             "before the data chunk")
        consumed += padded


def _is_chunk_id(data: bytes) -> bool:
    return all(0x20 <= b <= 0x7E for b in data)


def _pieces(source: _Input, fmt: AudioFormat, size: int | None) -> Iterator[np.ndarray]:
    frame = fmt.channels * fmt.container_bytes
    bounded = size is not None
    remaining = size if size is not None else 0
    pad = 1 if bounded and size & 1 else 0
    while True:
        usable = min(len(source.buffer), remaining) if bounded else len(source.buffer)
        if usable >= frame:
            frames = min(usable // frame, _PIECE_FRAMES)
            take = frames * frame
            data = bytes(source.buffer[:take])
            del source.buffer[:take]
            if bounded:
                remaining -= take
            yield convert(data, fmt)
            continue
        if bounded and remaining < frame:
            # The stated data ends here: more samples follow only when the
            # next bytes begin no chunk.
            probe = remaining + pad
            source.fill(probe + 4)
            if len(source.buffer) < probe + 4 or _is_chunk_id(source.buffer[probe:probe + 4]):
                return
            bounded = False
            continue
        if source.ended:
            return
        source.more()


def read_audio(stream: BinaryIO, raw: AudioFormat | None = None
               ) -> tuple[AudioFormat, Iterator[np.ndarray]]:
    """Opens `stream` (a binary file object) as WAVE, or as raw PCM of the
    format `raw`: returns the format and an iterator over the mono float32
    pieces. Raises ValueError for input it cannot read."""
    source = _Input(stream)
    if raw is not None:
        return raw, _pieces(source, raw, None)
    fmt, size = _open_wave(source)
    return fmt, _pieces(source, fmt, None if size in _UNKNOWN_SIZES else size)


def raw_format(raw) -> AudioFormat:
    """(rate, channels, bits) as the listener's --raw takes them: bits 8
    (unsigned), 16, 24 or 32 (signed) or "32f"/"64f" (IEEE float)."""
    try:
        rate, channels, bits = raw
    except (TypeError, ValueError):
        raise TypeError("raw must be (rate, channels, bits), such as (8000, 1, 16)") from None
    is_float = isinstance(bits, str) and bits.endswith("f")
    if isinstance(bits, str):
        try:
            bits = int(bits[:-1] if is_float else bits)
        except ValueError:
            raise ValueError(f"raw bits must be 8, 16, 24, 32, '32f' or '64f', not {raw[2]!r}") \
                from None
    if not is_float and bits not in (8, 16, 24, 32):
        raise ValueError(f"raw bits must be 8, 16, 24, 32, '32f' or '64f', not {bits!r}")
    return settle_format(int(rate), int(channels), int(bits), is_float)
