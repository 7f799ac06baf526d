#!/usr/bin/env python3
"""A GNU Radio flowgraph: a WAVE file through the Vellotap listener, each
decoded item printed by a Message Debug block, the text written to standard
output.

    python3 listen_flowgraph.py recording.wav

For a live receiver, replace the file source by an SDR chain that ends in
audio (see the commented lines below); listen_flowgraph.grc is the same
flowgraph for GNU Radio Companion.
"""

import sys

from gnuradio import blocks, gr

import vellotap.gr


class listen_flowgraph(gr.top_block):
    def __init__(self, path):
        gr.top_block.__init__(self, "Vellotap listener")
        source = blocks.wavfile_source(path, False)
        rate = source.sample_rate()
        # An SDR instead, for example a SoapySDR device tuned to a CW signal,
        # demodulated to audio at `rate` (8000 Hz or more) before the listener:
        # source = soapy.source("driver=rtlsdr", "fc32", 1, "", "", [""], [""])
        self.listener = vellotap.gr.listener(rate, tone=0, band_low=200, band_high=3000,
                                             text_output=True)
        self.debug = blocks.message_debug()
        text = blocks.file_descriptor_sink(gr.sizeof_char, sys.stdout.fileno())
        self.connect(source, self.listener)
        self.connect(self.listener, text)
        self.msg_connect(self.listener, "items", self.debug, "print")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: listen_flowgraph.py FILE.wav")
    flowgraph = listen_flowgraph(sys.argv[1])
    flowgraph.run()


if __name__ == "__main__":
    main()
