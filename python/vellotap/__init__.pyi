# Type hints of the vellotap package; the reference is in its docstrings.
import enum
import os
from typing import BinaryIO, Iterable, Literal, NamedTuple, Sequence, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

class Error(ValueError):
    code: int

class Kind(enum.IntEnum):
    CHARACTER = 0
    WORD_GAP = 1
    LINE_BREAK = 2

class Item(NamedTuple):
    kind: Kind
    text: str
    start: float
    end: float
    pitch: float
    wpm: float
    snr: float

class ChannelItem(NamedTuple):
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
    locked: bool
    pitch: float
    wpm: float
    snr: float
    time: float

ITEM_DTYPE: np.dtype
CHANNEL_ITEM_DTYPE: np.dtype
DEFAULT_BAND: tuple[float, float]

Samples = npt.NDArray[Union[np.float32, np.float64, np.int16]]
PathOrFile = Union[str, os.PathLike[str], BinaryIO]
RawFormat = tuple[int, int, Union[int, str]]

class Listener:
    def __init__(self, rate: int, *, tone: float | None = ...,
                 band: tuple[float, float] = ..., first_sample: int = ...,
                 as_array: bool = ...) -> None: ...
    def feed(self, samples: Samples) -> list[Item] | np.ndarray: ...
    def flush(self) -> list[Item] | np.ndarray: ...
    @property
    def state(self) -> State: ...
    @property
    def heard_signal(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> Listener: ...
    def __exit__(self, *exception: object) -> None: ...

class MultiListener:
    def __init__(self, rate: int, *, band: tuple[float, float] = ...,
                 max_channels: int = ..., first_sample: int = ...,
                 as_array: bool = ...) -> None: ...
    def feed(self, samples: Samples) -> list[ChannelItem] | np.ndarray: ...
    def flush(self) -> list[ChannelItem] | np.ndarray: ...
    @property
    def heard_signal(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> MultiListener: ...
    def __exit__(self, *exception: object) -> None: ...

@overload
def listen(samples: Samples, rate: int, *, tone: float | None = ...,
           band: tuple[float, float] = ..., all_signals: Literal[False] = ...,
           max_channels: int = ..., as_array: Literal[False] = ...) -> list[Item]: ...
@overload
def listen(samples: Samples, rate: int, *, tone: None = ...,
           band: tuple[float, float] = ..., all_signals: Literal[True],
           max_channels: int = ..., as_array: Literal[False] = ...) -> list[ChannelItem]: ...
@overload
def listen(samples: Samples, rate: int, *, tone: float | None = ...,
           band: tuple[float, float] = ..., all_signals: bool = ...,
           max_channels: int = ..., as_array: Literal[True]) -> np.ndarray: ...

@overload
def listen_file(source: PathOrFile, *, tone: float | None = ...,
                band: tuple[float, float] = ..., raw: RawFormat | None = ...,
                all_signals: Literal[False] = ..., max_channels: int = ...,
                as_array: Literal[False] = ...) -> list[Item]: ...
@overload
def listen_file(source: PathOrFile, *, tone: None = ...,
                band: tuple[float, float] = ..., raw: RawFormat | None = ...,
                all_signals: Literal[True], max_channels: int = ...,
                as_array: Literal[False] = ...) -> list[ChannelItem]: ...
@overload
def listen_file(source: PathOrFile, *, tone: float | None = ...,
                band: tuple[float, float] = ..., raw: RawFormat | None = ...,
                all_signals: bool = ..., max_channels: int = ...,
                as_array: Literal[True]) -> np.ndarray: ...

def text(items: Iterable[Item] | Iterable[ChannelItem] | np.ndarray) -> str: ...

def decode_pcm(samples: npt.NDArray[Union[np.uint8, np.int16, np.int32]] | bytes | bytearray
               | memoryview, rate: int, channels: int = ..., bits: int | None = ..., *,
               optimize: bool = ..., notation: bool = ...) -> str: ...
def decode_wave(data: bytes | bytearray | memoryview, *, optimize: bool = ...,
                notation: bool = ...) -> str: ...
def decode_dotdash(text: str | bytes, *, notation: bool = ...) -> str: ...
def decode(path: str | os.PathLike[str], *, raw: tuple[int, int, int] | None = ...,
           optimize: bool = ..., notation: bool = ...) -> str: ...
