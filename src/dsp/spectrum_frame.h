#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

// One short-time spectrum: a frame of `size` samples, Hann-windowed, through
// a real FFT, to the power of each bin. The tone finder, the multi-listener
// and both waterfalls take their spectra from it.
//
// Frame: `size` samples, a power of two from 4; bin k is k * rate / size Hz,
// k = 0 (DC) .. size / 2 (half the rate), size / 2 + 1 bins in all.
// Window: w[i] = 0.5 - 0.5 cos(2 pi (i + 0.5) / size), i = 0 .. size - 1: a
// Hann window sampled half a sample off its ends, so no sample is weighted
// zero; it sums to size / 2.
// Power: |X[k]|^2 of the windowed frame's transform, unnormalised, in
// (sample units)^2: a sine of amplitude A centred on bin k (2 .. size / 2 -
// 2, beyond the reach of its mirror image) gives (A size / 4)^2 there and a
// quarter of that, -6.02 dB, in each neighbour; a constant A gives
// (A size / 2)^2 at DC, as does A (-1)^i at size / 2.
// Between bins, peak_offset (listen/peak.h) on the ln or dB of three bins
// places the top.
// Memory: the window, the windowed frame, the transform, the power and the
// plan's twiddles, about 4.5 size floats (18 size bytes), all allocated by
// spectrum_frame_init; analysing allocates nothing.
// Threads: one frame is used by one thread at a time; separate frames share
// nothing. A frame moves (its buffers with it) but does not copy.

template <typename scalar_t> class kissfft;

struct spectrum_frame_fft_free {
    void operator()(kissfft<float>* fft) const;
};

struct spectrum_frame {
    std::size_t size = 0;                      // samples per frame
    std::vector<float> window;                 // size weights
    std::vector<float> frame;                  // the last frame, windowed
    std::vector<std::complex<float>> spectrum; // size / 2 values, DC and size / 2 packed in the first
    std::vector<float> power;                  // of the last frame, size / 2 + 1 bins
    std::unique_ptr<kissfft<float>, spectrum_frame_fft_free> fft;
};

// Prepares `s` for frames of `size` samples (a power of two, at least 4;
// std::invalid_argument otherwise); the power reads 0 until the first frame.
// May throw std::bad_alloc.
void spectrum_frame_init(spectrum_frame* s, std::size_t size);

// Analyses the `s->size` samples at `samples`; returns the power per bin,
// s->power.data(), valid until the next analysis.
const float* spectrum_frame_analyse(spectrum_frame* s, const float* samples);

// The same for a frame held in a ring of `ring_size` samples (a power of two,
// at least s->size): sample i of the frame is ring[(first + i) % ring_size].
const float* spectrum_frame_analyse_ring(spectrum_frame* s, const float* ring, std::size_t ring_size,
                                         std::size_t first);
