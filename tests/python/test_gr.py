"""The GNU Radio blocks, headless: a keyed recording through a flowgraph,
the messages checked against the module's own items."""

import numpy as np
import pytest

import vellotap
from conftest import TEXT, key, wave_samples

gr = pytest.importorskip("gnuradio.gr", reason="GNU Radio not found (Debian: gnuradio)")
blocks = pytest.importorskip("gnuradio.blocks")
gr_unittest = pytest.importorskip("gnuradio.gr_unittest")
pmt = pytest.importorskip("pmt")
import vellotap.gr  # noqa: E402  (needs GNU Radio)


def run_flowgraph(block, floats):
    """Runs vector source -> block -> message debug (and a vector sink of the
    text stream, if the block has one); the messages as Python dicts and the text."""
    top = gr.top_block()
    source = blocks.vector_source_f(floats.tolist(), False)
    debug = blocks.message_debug()
    top.connect(source, block)
    top.msg_connect(block, "items", debug, "store")
    text_sink = None
    if block.output_signature().max_streams() != 0:
        text_sink = blocks.vector_sink_b()
        top.connect(block, text_sink)
    top.run()
    messages = [pmt.to_python(debug.get_message(i)) for i in range(debug.num_messages())]
    text = bytes(text_sink.data()).decode() if text_sink is not None else None
    return messages, text


class test_blocks(gr_unittest.TestCase):
    def setUp(self):
        path = key(self.tmp / "keyed.wav", TEXT, "--snr-db", "12", "--seed", "7",
                   "--tail-ms", "4000")
        samples, self.rate = wave_samples(path)
        self.floats = samples.astype(np.float32) / np.float32(32768)

    @pytest.fixture(autouse=True)
    def _tmp(self, tmp_path):
        self.tmp = tmp_path

    def test_listener_sends_each_item_as_a_dictionary(self):
        expected = vellotap.listen(self.floats, self.rate)
        messages, text = run_flowgraph(vellotap.gr.listener(self.rate, text_output=True),
                                       self.floats)
        self.assertEqual(len(messages), len(expected))
        kinds = {"character": vellotap.Kind.CHARACTER, "word_gap": vellotap.Kind.WORD_GAP,
                 "line_break": vellotap.Kind.LINE_BREAK}
        got = [vellotap.Item(kinds[m["kind"]], m["text"], m["start"], m["end"], m["pitch"],
                             m["wpm"], m["snr"]) for m in messages]
        self.assertEqual(got, expected)
        self.assertEqual(vellotap.text(got), TEXT + "\n")
        # The text stream: what was decided while the flowgraph ran.
        self.assertTrue((TEXT + "\n").startswith(text) and len(text) > 0, text)

    def test_multi_listener_sends_channels(self):
        path = key(self.tmp / "two.wav", "TEST DE A1B", "--amplitude", "0.4", "--snr-db", "20",
                   "--tone", "600", "--signal", "CQ DE Z9Y", "--signal-tone", "1400",
                   "--signal-wpm", "26", "--tail-ms", "4000")
        samples, rate = wave_samples(path)
        floats = samples.astype(np.float32) / np.float32(32768)
        expected = vellotap.listen(floats, rate, all_signals=True)
        messages, text = run_flowgraph(vellotap.gr.multi_listener(rate, text_output=True),
                                       floats)
        self.assertEqual([(m["channel"], m["channel_hz"], m["kind"], m["text"], m["start"])
                          for m in messages],
                         [(i.channel, i.channel_hz, i.kind.name.lower(), i.text, i.start)
                          for i in expected])
        # A line per word, headed by its channel's pitch.
        words = {}
        for line in text.splitlines():
            hz, word = line.split(" Hz  ")
            words.setdefault(round(float(hz), -2), []).append(word)
        self.assertEqual(words, {600: ["TEST", "DE", "A1B"], 1400: ["CQ", "DE", "Z9Y"]})
