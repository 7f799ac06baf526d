#pragma once

#include <cstddef>
#include <cstdint>

// A streaming reader of complex baseband (I/Q) recordings, as software-
// defined radios write them: a two-channel WAVE file (I left, Q right) or raw
// interleaved I/Q, read front to back from a descriptor (a file or a pipe; it
// never seeks) and handed out as interleaved float pairs (I, Q, I, Q, ...),
// full scale 1.0, a piece at a time. Memory stays the same whatever the
// length of the input.
//
// WAVE: "RIFF" or "RF64" and "WAVE", then chunks up to the data chunk, those
// it does not need skipped by reading; an RF64 file's ds64 chunk gives the
// data size. Format tag 1 (integer PCM: 8 bits unsigned centred on 128, 16,
// 24 or 32 bits signed), 3 (IEEE float, 32 or 64 bits) or 0xFFFE
// (WAVE_FORMAT_EXTENSIBLE holding either). Exactly two channels. A data size
// of 0, 0x7FFFF000 or 0xFFFFFFFF (left by a writer that cannot seek back)
// means "to the end of the input". Raw: cu8 (unsigned 8-bit, centred on
// 127.5), cs16 (signed 16-bit little-endian) or cf32 (32-bit float little-
// endian), I first.
//
// Rates from IQ_MIN_RATE_HZ to IQ_MAX_RATE_HZ. Integer samples are scaled by
// 2^(bits - 1) (cu8 by 127.5); a float that is not finite reads as 0, a
// 64-bit one beyond a float's range as the largest float of its sign.
//
// Library code: it prints nothing and never ends the process. Errors come back
// as iq_status values with a one-line text from iq_status_text. A reader is
// not shared between threads.

inline constexpr std::uint32_t IQ_MIN_RATE_HZ = 8000;
inline constexpr std::uint32_t IQ_MAX_RATE_HZ = 3200000;

// The most I/Q pairs one piece holds.
inline constexpr std::size_t IQ_MAX_PIECE_PAIRS = 32768;

enum class iq_sample : std::uint8_t { u8, cu8, s16, s24, s32, f32, f64 };

enum class iq_error : std::uint8_t {
    none,
    read_failed,       // the system's errno in `system_error`
    empty,             // no byte at all where a WAVE header was expected
    truncated_header,  // the input ends inside the header; `value`: the bytes read
    not_wave,          // no RIFF/RF64 WAVE header
    not_pcm,           // a format tag that is no PCM or float; `value`: the tag
    bad_fmt,           // an fmt chunk too short for its tag; `value`: its size
    data_before_fmt,   // the data chunk comes before the fmt chunk
    not_two_channels,  // `value`: the channels of the WAVE file
    bad_bits,          // `value`: bits per sample; `is_float`
    bad_rate,          // `value`: the rate in Hz
    partial_pair,      // the samples end inside an I/Q pair; `value`: the bytes left over
    out_of_memory,
};

struct iq_status {
    iq_error error = iq_error::none;
    int system_error = 0;
    std::uint32_t value = 0;
    bool is_float = false;
};

inline bool iq_ok(const iq_status& status)
{
    return status.error == iq_error::none;
}

// A sentence for `status`, lower case with no full stop ("the WAVE file has 1
// channel: I/Q needs 2, I and Q"), written NUL-terminated into `text` (cut to
// `size` bytes). Returns `text`.
const char* iq_status_text(const iq_status& status, char* text, std::size_t size);

// The raw format named `name` ("cu8", "cs16", "cf32") into *sample; false for
// any other name.
bool iq_parse_raw_format(const char* name, iq_sample* sample);

struct iq_info {
    std::uint32_t rate_hz = 0;
    iq_sample sample = iq_sample::s16;
    std::uint32_t pair_bytes = 0;   // bytes of one I/Q pair
    std::int64_t data_bytes = -1;   // the data's stated size; -1 unknown or raw
};

struct iq_reader;  // opaque

// Reads the WAVE header from `descriptor` and stores a reader standing at the
// first pair in *out, which the caller then owns (iq_reader_destroy). On an
// error *out is null. The descriptor stays the caller's.
iq_status iq_reader_open_wave(int descriptor, iq_reader** out);

// A reader of raw I/Q of `sample` (cu8, s16 or f32) at `rate_hz` from
// `descriptor`; reads nothing yet. Errors: bad_rate, out_of_memory.
iq_status iq_reader_open_raw(int descriptor, std::uint32_t rate_hz, iq_sample sample,
                             iq_reader** out);

const iq_info& iq_reader_info(const iq_reader* reader);

// Reads the next piece: points *pairs at 2 * *count floats (I, Q, ...) owned
// by the reader, valid until the next call, with 1 to IQ_MAX_PIECE_PAIRS
// pairs; at the end of the input *count is 0. After an error (a read error,
// or partial_pair when the input ends inside a pair) *count is 0 and every
// whole pair before it has been handed out.
iq_status iq_reader_next(iq_reader* reader, const float** pairs, std::size_t* count);

// Pairs handed out so far.
std::int64_t iq_reader_pairs(const iq_reader* reader);

// Frees a reader; null is allowed. Closes nothing.
void iq_reader_destroy(iq_reader* reader);
