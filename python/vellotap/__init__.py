"""Vellotap: Morse code decoding for Python.

Two decoders are offered, both from the Vellotap C library:

The listener, for real signals (weak, fading, drifting, hand-keyed): it finds
a keyed tone by itself, follows its pitch and speed, and hands back decoded
items as they become certain.

    listen(samples, rate)        the items of a mono array (float or int16)
    listen_file(path)            the items of a WAVE file or raw PCM
    Listener(rate)               a stream: feed(array) -> new items, flush()
    MultiListener(rate)          every keyed signal at once, a channel each
    text(items)                  the text the items spell

The exact decoder, for clean recordings and dot-dash text, whose text is the
vellotap program's, byte for byte:

    decode(path)                 a WAVE file, raw PCM or a dot-dash .txt file
    decode_pcm(samples, rate)    PCM samples in memory
    decode_wave(data)            a WAVE file held in memory
    decode_dotdash(text)         ".... .. / - .... . .-. ."

An item is an Item (a named tuple): kind (Kind.CHARACTER, Kind.WORD_GAP or
Kind.LINE_BREAK), text ("A", "<SK>", "*" for a code that matches nothing; ""
for gaps), start and end in seconds from the first sample, pitch in Hz,
wpm (words per minute) and snr (dB in a 2500 Hz band). The multi-listener's
items are ChannelItem, with the channel number and the pitch at which it
opened. With as_array=True the calls give a numpy structured array instead
(ITEM_DTYPE, CHANNEL_ITEM_DTYPE), for analysis at scale.

Errors of the library raise Error (a ValueError) with its message and
.code; arrays of a kind no call takes raise TypeError or ValueError, files
that cannot be opened OSError. Decoding releases the GIL.

Example:

    >>> import vellotap
    >>> items = vellotap.listen_file("cq.wav")
    >>> print(vellotap.text(items), end="")
    CQ CQ DE VELLOTAP K
"""

from __future__ import annotations

import enum
import operator
import os
from typing import BinaryIO, Iterable, NamedTuple, Sequence, Union

import numpy as np

from . import _vellotap
from . import _wave

__all__ = [
    "Error", "Kind", "Item", "ChannelItem", "State", "ITEM_DTYPE", "CHANNEL_ITEM_DTYPE",
    "Listener", "MultiListener", "listen", "listen_file", "text",
    "decode", "decode_pcm", "decode_wave", "decode_dotdash", "__version__",
]

__version__: str = _vellotap.version()

Error = _vellotap.Error
Error.__module__ = "vellotap"
Error.__doc__ = ("An error of the Vellotap library: str(error) is the library's message, "
                 "error.code its error code.")

DEFAULT_BAND = (200.0, 3000.0)


class Kind(enum.IntEnum):
    """What a decoded item is."""
    CHARACTER = 0   #: text holds the character
    WORD_GAP = 1    #: a gap between words; text is ""
    LINE_BREAK = 2  #: a long silence after text; text is ""


class Item(NamedTuple):
    """One decoded item of the listener; times in seconds from the first sample."""
    kind: Kind
    text: str
    start: float
    end: float
    pitch: float
    wpm: float
    snr: float


class ChannelItem(NamedTuple):
    """One decoded item of the multi-listener: `channel` counts 1, 2, 3, ... in
    the order the channels opened, `channel_hz` is the pitch it opened at."""
    channel: int
    channel_hz: float
    kind: Kind
    text: str
    start: float
    end: float
    pitch: float
    wpm: float
    snr: float


class State(NamedTuple):
    """What a listener hears now: whether it follows a keyed signal, its pitch
    (0 when not locked), speed and SNR, and the audio time fed so far."""
    locked: bool
    pitch: float
    wpm: float
    snr: float
    time: float


_ITEM_FIELDS = [("kind", "i1"), ("text", "U11"), ("start", "f8"), ("end", "f8"),
                ("pitch", "f8"), ("wpm", "f8"), ("snr", "f8")]
#: The items of as_array=True.
ITEM_DTYPE = np.dtype(_ITEM_FIELDS)
#: The multi-listener's items of as_array=True.
CHANNEL_ITEM_DTYPE = np.dtype([("channel", "u4"), ("channel_hz", "f8")] + _ITEM_FIELDS)


def _record_dtypes() -> tuple[np.dtype, np.dtype]:
    """The dtypes of the library's own item records, by the layout the native
    module reports."""
    layout = _vellotap.item_layout()
    one = layout["single"]
    names = ["kind", "start", "end", "pitch", "wpm", "snr", "text"]
    kind_type = {4: "i4", 2: "i2", 8: "i8"}[one["kind_size"]]
    single = np.dtype({"names": names,
                       "formats": [kind_type, "f8", "f8", "f8", "f8", "f8",
                                   f"S{one['text_size']}"],
                       "offsets": [one[name] for name in names],
                       "itemsize": one["itemsize"]})
    many = layout["multi"]
    multi = np.dtype({"names": ["channel", "channel_hz", "item"],
                      "formats": ["u4", "f8", single],
                      "offsets": [many["channel"], many["channel_hz"], many["item"]],
                      "itemsize": many["itemsize"]})
    return single, multi


_SINGLE_RECORD, _MULTI_RECORD = _record_dtypes()
_KINDS = (Kind.CHARACTER, Kind.WORD_GAP, Kind.LINE_BREAK)


def _single_items(data: bytes, as_array: bool):
    records = np.frombuffer(data, dtype=_SINGLE_RECORD)
    if as_array:
        out = np.empty(len(records), dtype=ITEM_DTYPE)
        for name in ("kind", "start", "end", "pitch", "wpm", "snr"):
            out[name] = records[name]
        out["text"] = np.char.decode(records["text"], "utf-8", "replace")
        return out
    return [Item(_KINDS[kind], text.decode("utf-8", "replace"), start, end, pitch, wpm, snr)
            for kind, start, end, pitch, wpm, snr, text in records.tolist()]


def _multi_items(data: bytes, as_array: bool):
    records = np.frombuffer(data, dtype=_MULTI_RECORD)
    if as_array:
        out = np.empty(len(records), dtype=CHANNEL_ITEM_DTYPE)
        out["channel"] = records["channel"]
        out["channel_hz"] = records["channel_hz"]
        inner = records["item"]
        for name in ("kind", "start", "end", "pitch", "wpm", "snr"):
            out[name] = inner[name]
        out["text"] = np.char.decode(inner["text"], "utf-8", "replace")
        return out
    return [ChannelItem(channel, channel_hz, _KINDS[kind], text.decode("utf-8", "replace"),
                        start, end, pitch, wpm, snr)
            for channel, channel_hz, (kind, start, end, pitch, wpm, snr, text)
            in records.tolist()]


def _rate(rate) -> int:
    try:
        return operator.index(rate)
    except TypeError:
        if isinstance(rate, float) and rate.is_integer():
            return int(rate)
        raise TypeError(f"rate must be a whole number of samples per second, not {rate!r}") \
            from None


def _band(band) -> tuple[float, float]:
    try:
        low, high = band
        return float(low), float(high)
    except (TypeError, ValueError):
        raise TypeError(f"band must be (low, high) in Hz, not {band!r}") from None


def _samples(samples) -> np.ndarray:
    if not isinstance(samples, np.ndarray):
        samples = np.asarray(samples)
        if samples.dtype.kind in "iu":  # a plain list of numbers
            samples = samples.astype(np.float64)
    return samples


class Listener:
    """The streaming listener: feed it mono samples in pieces of any size.

    Listener(rate, *, tone=None, band=(200, 3000), first_sample=0,
    as_array=False)

    rate: samples per second, 4000 to 384000. band: the search band in Hz
    (its top is cut to just below half the rate). tone: follow the keyed
    signal nearest this pitch (it must lie inside the band); None for the
    strongest. first_sample: the index in the input of the first sample fed,
    so that times count from the start of the input. as_array: feed() and
    flush() return numpy structured arrays (ITEM_DTYPE) instead of lists.

    The pieces may be float32, float64 (full scale 1.0) or int16 arrays; the
    items are the same whatever their sizes. Use it in a `with` block, or
    call close(), to free it at once.
    """

    def __init__(self, rate: int, *, tone: float | None = None,
                 band: tuple[float, float] = DEFAULT_BAND, first_sample: int = 0,
                 as_array: bool = False):
        low, high = _band(band)
        self._as_array = bool(as_array)
        self._native = _vellotap.Listener(_rate(rate), low, high,
                                          0.0 if tone is None else float(tone),
                                          operator.index(first_sample))

    def feed(self, samples: np.ndarray):
        """Feeds a 1-D array of samples; returns the items decoded since the last call."""
        return _single_items(self._native.feed(_samples(samples)), self._as_array)

    def flush(self):
        """Ends the input: decides whatever is pending and returns the last items."""
        return _single_items(self._native.flush(), self._as_array)

    @property
    def state(self) -> State:
        """What the listener hears now (State)."""
        return State(*self._native.observe())

    @property
    def heard_signal(self) -> bool:
        """True once a keyed signal has been found anywhere in the input so far."""
        return self._native.heard_signal()

    def close(self) -> None:
        """Frees the listener; any later call but close() raises ValueError."""
        self._native.close()

    def __enter__(self) -> "Listener":
        return self

    def __exit__(self, *exception) -> None:
        self.close()


class MultiListener:
    """The multi-listener: copies every keyed signal in a band at once.

    MultiListener(rate, *, band=(200, 3000), max_channels=64, first_sample=0,
    as_array=False)

    Each signal found gets a channel of its own; a channel silent for 10 s is
    closed, and new signals are picked up as they start. Used like Listener;
    its items are ChannelItem (CHANNEL_ITEM_DTYPE with as_array=True). Each
    channel's items come in time order; those of different channels need not.
    """

    def __init__(self, rate: int, *, band: tuple[float, float] = DEFAULT_BAND,
                 max_channels: int = 64, first_sample: int = 0, as_array: bool = False):
        low, high = _band(band)
        self._as_array = bool(as_array)
        self._native = _vellotap.MultiListener(_rate(rate), low, high,
                                               operator.index(max_channels),
                                               operator.index(first_sample))

    def feed(self, samples: np.ndarray):
        """Feeds a 1-D array of samples; returns the items decoded since the last call."""
        return _multi_items(self._native.feed(_samples(samples)), self._as_array)

    def flush(self):
        """Ends the input: every channel decides what is pending; returns the last items."""
        return _multi_items(self._native.flush(), self._as_array)

    @property
    def heard_signal(self) -> bool:
        """True once any channel has decoded a character."""
        return self._native.heard_signal()

    def close(self) -> None:
        """Frees the multi-listener; any later call but close() raises ValueError."""
        self._native.close()

    def __enter__(self) -> "MultiListener":
        return self

    def __exit__(self, *exception) -> None:
        self.close()


def _join(first, rest, as_array: bool):
    if as_array:
        return np.concatenate([first] + rest) if rest else first
    for part in rest:
        first.extend(part)
    return first


def listen(samples: np.ndarray, rate: int, *, tone: float | None = None,
           band: tuple[float, float] = DEFAULT_BAND, all_signals: bool = False,
           max_channels: int = 64, as_array: bool = False):
    """The decoded items of a whole mono recording.

    samples: a 1-D float32, float64 (full scale 1.0) or int16 array. rate,
    tone and band as for Listener. With all_signals=True every keyed signal
    is copied (MultiListener, with max_channels; tone is not allowed) and
    the items are ChannelItem. as_array: a numpy structured array.
    """
    if all_signals:
        if tone is not None:
            raise ValueError("tone and all_signals=True do not go together")
        with MultiListener(rate, band=band, max_channels=max_channels,
                           as_array=as_array) as ear:
            return _join(ear.feed(samples), [ear.flush()], as_array)
    with Listener(rate, tone=tone, band=band, as_array=as_array) as ear:
        return _join(ear.feed(samples), [ear.flush()], as_array)


PathOrFile = Union[str, "os.PathLike[str]", BinaryIO]


def listen_file(source: PathOrFile, *, tone: float | None = None,
                band: tuple[float, float] = DEFAULT_BAND, raw: tuple | None = None,
                all_signals: bool = False, max_channels: int = 64, as_array: bool = False):
    """The decoded items of a recording, as vellotap-listen decodes it.

    source: a path, or a binary file object such as sys.stdin.buffer (read
    as the data comes, in constant memory). The input is a PCM WAVE file
    (8-bit unsigned, 9 to 32-bit signed, 32 or 64-bit float, RIFF or RF64,
    WAVE_FORMAT_EXTENSIBLE, any number of channels mixed to mono), or raw
    little-endian PCM with raw=(rate, channels, bits), bits 8, 16, 24, 32,
    "32f" or "64f". Raises OSError when the file cannot be opened and
    ValueError when it is no audio of these kinds. The other arguments as
    for listen().
    """
    fmt = _wave.raw_format(raw) if raw is not None else None
    if isinstance(source, (str, bytes, os.PathLike)):
        with open(source, "rb") as stream:
            return _listen_stream(stream, fmt, tone, band, all_signals, max_channels, as_array)
    return _listen_stream(source, fmt, tone, band, all_signals, max_channels, as_array)


def _listen_stream(stream, fmt, tone, band, all_signals, max_channels, as_array):
    fmt, pieces = _wave.read_audio(stream, fmt)
    if all_signals:
        if tone is not None:
            raise ValueError("tone and all_signals=True do not go together")
        ear = MultiListener(fmt.rate, band=band, max_channels=max_channels, as_array=as_array)
    else:
        ear = Listener(fmt.rate, tone=tone, band=band, as_array=as_array)
    with ear:
        parts = [ear.feed(piece) for piece in pieces]
        parts.append(ear.flush())
        return _join(parts[0], parts[1:], as_array)


def text(items: Iterable[Item] | np.ndarray) -> str:
    """The text that items spell, as vellotap-listen prints it: the characters,
    one blank for a word gap between characters of a line, a line end for a
    long silence after text, and a line end after the last text. Give it the
    items of one listener, or of one channel of a multi-listener."""
    if isinstance(items, np.ndarray):
        items = zip(items["kind"].tolist(), items["text"].tolist())
    else:
        items = ((item.kind, item.text) for item in items)
    out: list[str] = []
    line_open = False
    space_pending = False
    for kind, item_text in items:
        if kind == Kind.CHARACTER:
            if not item_text:
                continue
            if space_pending:
                out.append(" ")
            space_pending = False
            line_open = True
            out.append(item_text)
        elif kind == Kind.WORD_GAP:
            space_pending = line_open
        elif kind == Kind.LINE_BREAK:
            space_pending = False
            if line_open:
                out.append("\n")
            line_open = False
    if line_open:
        out.append("\n")
    return "".join(out)


def decode_pcm(samples, rate: int, channels: int = 1, bits: int | None = None, *,
               optimize: bool = True, notation: bool = False) -> str:
    """The exact decoder's text of PCM samples, as `vellotap -r RATE CHANNELS
    BITS FILE` prints it.

    samples: a numpy array of uint8 (8-bit unsigned), int16 or int32 samples
    (bits follows from the dtype; a 2-D array is frames by channels), or the
    little-endian bytes of a WAVE file's data chunk with bits given (8, 16,
    24 or 32). optimize=False leaves out the DC bias removal and
    normalisation (vellotap -o); notation=True gives dot-underscore notation
    (vellotap -m).
    """
    if isinstance(samples, np.ndarray):
        widths = {np.dtype(np.uint8): 8, np.dtype(np.int16): 16, np.dtype(np.int32): 32}
        width = widths.get(np.dtype(samples.dtype.newbyteorder("=")))
        if width is None:
            raise TypeError(f"samples must be uint8, int16 or int32, not {samples.dtype}")
        if bits is not None and bits != width:
            raise ValueError(f"bits={bits} does not match samples of {samples.dtype}")
        if samples.ndim == 2:
            channels = samples.shape[1]
        elif samples.ndim != 1:
            raise ValueError(f"samples must be 1-D, or 2-D frames by channels, not "
                             f"{samples.ndim}-D")
        bits = width
        samples = np.ascontiguousarray(samples, dtype=samples.dtype.newbyteorder("<"))
    elif bits is None:
        raise TypeError("bits must be given for samples as bytes")
    return _vellotap.decode_pcm(memoryview(samples).cast("B"), _rate(rate),
                                operator.index(channels), operator.index(bits),
                                bool(optimize), bool(notation))


def decode_wave(data, *, optimize: bool = True, notation: bool = False) -> str:
    """The exact decoder's text of a whole PCM WAVE file held in memory
    (bytes-like, from its "RIFF"), as `vellotap FILE.wav` prints it."""
    return _vellotap.decode_wave(memoryview(data).cast("B"), bool(optimize), bool(notation))


def decode_dotdash(text: str | bytes, *, notation: bool = False) -> str:
    """The text of dot-dash notation, as `vellotap FILE.txt` prints it: '.',
    'O', 'o', '|' and U+00B7 are dots, '-' and '_' dashes, '/' a letter gap, a
    space ends a letter, anything else is a word gap."""
    if isinstance(text, str):
        text = text.encode("latin-1", "replace")
    return _vellotap.decode_dotdash(bytes(text), bool(notation))


def decode(path: str | os.PathLike, *, raw: tuple[int, int, int] | None = None,
           optimize: bool = True, notation: bool = False) -> str:
    """The exact decoder's text of a file, as `vellotap FILE` prints it: a
    .txt file as dot-dash notation, any other as a PCM WAVE file, or as raw
    PCM with raw=(rate, channels, bits)."""
    with open(path, "rb") as stream:
        data = stream.read()
    if raw is not None:
        rate, channels, bits = raw
        return decode_pcm(data, rate, channels, bits, optimize=optimize, notation=notation)
    name = os.fsdecode(path)
    if len(name) > 4 and name[-4:].lower() == ".txt":
        return decode_dotdash(data, notation=notation)
    return decode_wave(data, optimize=optimize, notation=notation)
