"""Vellotap blocks for GNU Radio 3.10 flowgraphs.

    listener(samp_rate, tone=0, band_low=200, band_high=3000, text_output=False)
    multi_listener(samp_rate, band_low=200, band_high=3000, max_channels=64,
                   text_output=False)

Each takes a stream of float audio (full scale 1.0, mono) at samp_rate, 4000
to 384000 Hz, and sends each decoded item as a message on its output port
"items": a PMT dictionary with the keys

    kind    "character", "word_gap" or "line_break" (a symbol)
    text    the character ("A", "<SK>", "*"), "" for gaps (a symbol)
    start   seconds from the first sample, where the item begins (a double)
    end     seconds, where it ends
    pitch   Hz; wpm words per minute; snr dB in a 2500 Hz band

and, from multi_listener, "channel" (a long: 1, 2, 3, ... in the order the
signals were found) and "channel_hz" (the pitch it opened at). With
text_output=True the block also has a byte stream out: the decoded text as
vellotap-listen prints it (one blank between words, a line end after a long
silence), for a File Sink or a terminal; of multi_listener, each word on a
line of its own headed by its channel's pitch.

tone=0 follows the strongest keyed signal, a pitch the one nearest it. When
the flowgraph stops, the block decides whatever is still pending and sends
those items too, as messages only: the stream has ended by then. (A
recording that ends in a second or more of silence has all its text in the
stream.)

The blocks are Python blocks over the vellotap module: the decoding runs in
the C library with the GIL released, so the block costs about what the
library costs.
"""

from __future__ import annotations

import numpy as np
import pmt
from gnuradio import gr

import vellotap

__all__ = ["listener", "multi_listener", "item_message"]

_KIND_NAMES = {vellotap.Kind.CHARACTER: "character", vellotap.Kind.WORD_GAP: "word_gap",
               vellotap.Kind.LINE_BREAK: "line_break"}
_PORT = "items"


def item_message(item) -> "pmt.pmt_t":
    """The PMT dictionary of an Item or ChannelItem."""
    message = pmt.make_dict()
    if isinstance(item, vellotap.ChannelItem):
        message = pmt.dict_add(message, pmt.intern("channel"), pmt.from_long(item.channel))
        message = pmt.dict_add(message, pmt.intern("channel_hz"),
                               pmt.from_double(item.channel_hz))
    message = pmt.dict_add(message, pmt.intern("kind"), pmt.intern(_KIND_NAMES[item.kind]))
    message = pmt.dict_add(message, pmt.intern("text"), pmt.intern(item.text))
    for name in ("start", "end", "pitch", "wpm", "snr"):
        message = pmt.dict_add(message, pmt.intern(name), pmt.from_double(getattr(item, name)))
    return message


class _TextWriter:
    """What vellotap.text() writes, item by item, as bytes waiting to go out."""

    def __init__(self):
        self.pending = bytearray()
        self.line_open = False
        self.space_pending = False

    def add(self, item) -> None:
        if item.kind == vellotap.Kind.CHARACTER and item.text:
            if self.space_pending:
                self.pending += b" "
            self.space_pending = False
            self.line_open = True
            self.pending += item.text.encode("utf-8")
        elif item.kind == vellotap.Kind.WORD_GAP:
            self.space_pending = self.line_open
        elif item.kind == vellotap.Kind.LINE_BREAK:
            self.space_pending = False
            if self.line_open:
                self.pending += b"\n"
            self.line_open = False


class _ChannelTextWriter:
    """Each channel's words on lines of their own: "  712 Hz  CQ"."""

    def __init__(self):
        self.pending = bytearray()
        self.words: dict[int, tuple[float, str]] = {}

    def add(self, item) -> None:
        hz, word = self.words.get(item.channel, (item.channel_hz, ""))
        if item.kind == vellotap.Kind.CHARACTER and item.text:
            self.words[item.channel] = (hz, word + item.text)
            return
        self.end_word(item.channel)

    def end_word(self, channel: int) -> None:
        hz, word = self.words.pop(channel, (0.0, ""))
        if word:
            self.pending += f"{hz:5.0f} Hz  {word}\n".encode("utf-8")

    def end(self) -> None:
        for channel in list(self.words):
            self.end_word(channel)


class _listening_block(gr.basic_block):
    """What both blocks share: float in, messages out, text optionally."""

    def __init__(self, name: str, ear, text_output: bool, writer):
        gr.basic_block.__init__(self, name=name, in_sig=[np.float32],
                                out_sig=[np.uint8] if text_output else None)
        self.message_port_register_out(pmt.intern(_PORT))
        self._ear = ear
        self._text = writer if text_output else None

    def forecast(self, noutput_items, ninputs):
        # Any input is worth reading: the items come when they are decided,
        # not at a fixed ratio to the samples.
        return [1] * ninputs

    def _send(self, items) -> None:
        port = pmt.intern(_PORT)
        for item in items:
            self.message_port_pub(port, item_message(item))
            if self._text is not None:
                self._text.add(item)

    def general_work(self, input_items, output_items):
        samples = input_items[0]
        self._send(self._ear.feed(samples))
        self.consume(0, len(samples))
        if self._text is None:
            return 0
        out = output_items[0]
        produced = min(len(out), len(self._text.pending))
        out[:produced] = np.frombuffer(bytes(self._text.pending[:produced]), dtype=np.uint8)
        del self._text.pending[:produced]
        return produced

    def stop(self):
        self._send(self._ear.flush())
        return True


class listener(_listening_block):
    """Vellotap listener: float audio in, each decoded item a PMT dictionary
    on the message port "items" (see the module's help), optionally the text
    as a byte stream.

    listener(samp_rate, tone=0, band_low=200, band_high=3000, text_output=False)
    """

    def __init__(self, samp_rate: float = 8000, tone: float = 0, band_low: float = 200,
                 band_high: float = 3000, text_output: bool = False):
        ear = vellotap.Listener(int(samp_rate), tone=tone if tone > 0 else None,
                                band=(band_low, band_high))
        _listening_block.__init__(self, "vellotap_listener", ear, text_output, _TextWriter())

    @property
    def state(self) -> vellotap.State:
        """What the listener hears now (vellotap.State)."""
        return self._ear.state


class multi_listener(_listening_block):
    """Vellotap multi-listener: every keyed signal in the band at once, a
    channel each; its messages carry "channel" and "channel_hz" too.

    multi_listener(samp_rate, band_low=200, band_high=3000, max_channels=64,
                   text_output=False)
    """

    def __init__(self, samp_rate: float = 8000, band_low: float = 200,
                 band_high: float = 3000, max_channels: int = 64, text_output: bool = False):
        ear = vellotap.MultiListener(int(samp_rate), band=(band_low, band_high),
                                     max_channels=int(max_channels))
        _listening_block.__init__(self, "vellotap_multi_listener", ear, text_output,
                                  _ChannelTextWriter())

    def stop(self):
        self._send(self._ear.flush())
        if self._text is not None:
            self._text.end()
        return True
