#include "dsp/spectrum_frame.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include <kissfft.hh>

void spectrum_frame_fft_free::operator()(kissfft<float>* fft) const { delete fft; }

void spectrum_frame_init(spectrum_frame* s, std::size_t size)
{
    if (size < 4 || (size & (size - 1)) != 0)
        throw std::invalid_argument("spectrum_frame_init: the size must be a power of two from 4");
    s->size = size;
    // The real transform of `size` samples is a complex one of size / 2.
    s->fft.reset(new kissfft<float>(size / 2, false));
    s->window.resize(size);
    for (std::size_t i = 0; i < size; ++i)
        s->window[i] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(size)));
    s->frame.assign(size, 0.0F);
    s->spectrum.assign(size / 2, {});
    s->power.assign(size / 2 + 1, 0.0F);
}

// The power per bin of the windowed frame in s->frame.
static const float* transform(spectrum_frame* s)
{
    std::size_t half = s->size / 2;
    s->fft->transform_real(s->frame.data(), s->spectrum.data());
    // The first value holds the DC bin's (real) part and the top bin's.
    s->power[0] = s->spectrum[0].real() * s->spectrum[0].real();
    s->power[half] = s->spectrum[0].imag() * s->spectrum[0].imag();
    for (std::size_t k = 1; k < half; ++k) s->power[k] = std::norm(s->spectrum[k]);
    return s->power.data();
}

const float* spectrum_frame_analyse(spectrum_frame* s, const float* samples)
{
    for (std::size_t i = 0; i < s->size; ++i) s->frame[i] = samples[i] * s->window[i];
    return transform(s);
}

const float* spectrum_frame_analyse_ring(spectrum_frame* s, const float* ring, std::size_t ring_size,
                                         std::size_t first)
{
    std::size_t mask = ring_size - 1;
    for (std::size_t i = 0; i < s->size; ++i) s->frame[i] = ring[(first + i) & mask] * s->window[i];
    return transform(s);
}
