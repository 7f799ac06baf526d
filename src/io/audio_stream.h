#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A streaming audio reader: PCM WAVE or raw PCM read front to back as the
// bytes come, from a pipe as well as a file (it needs no size, and seeks
// only as said below), and handed out as mono float samples, full scale 1.0, a piece at a
// time. Memory stays the same whatever the length of the input.
//
// WAVE: "RIFF" (or "RF64") and "WAVE", then chunks in any order up to the
// data chunk, those it does not need skipped by reading. A data chunk before
// the fmt chunk is read only from a descriptor that can seek (a file), which
// goes on to the fmt chunk and back. Format tag 1 (integer PCM: up to 8 bits
// unsigned in a byte, 9 to 32 bits signed in 2 to 4 bytes, the container
// taken from the block align when it fits), 3 (IEEE float, 32 or 64-bit) or 0xFFFE
// (WAVE_FORMAT_EXTENSIBLE holding either, by its subformat GUID). The data
// chunk ends at its stated size, except that a size of 0, 0x7FFFF000 or
// 0xFFFFFFFF (what a writer that cannot seek back leaves there) means "to the
// end of the input", and that bytes after the stated size that do not begin
// with a chunk identifier (four printable ASCII characters) are taken for
// more samples: a size estimated too short loses nothing. A cut-off frame at
// the end is dropped. Raw PCM: little-endian, the same widths, interleaved.
//
// Every channel is mixed to mono as the mean of the frame's samples; integer
// samples are scaled by 2^(container bits - 1), 8-bit ones centred on 128;
// float samples beyond full scale are clipped (audio_reader_clipped_samples).
// Rates from AUDIO_MIN_RATE_HZ to AUDIO_MAX_RATE_HZ; any channel count from 1.
//
// Library code: it prints nothing and never ends the process. Errors come
// back as audio_status values, with a one-line text from audio_status_text.
// A reader is not shared between threads.

inline constexpr std::uint32_t AUDIO_MIN_RATE_HZ = 4000;
inline constexpr std::uint32_t AUDIO_MAX_RATE_HZ = 384000;

// The most samples one piece holds.
inline constexpr std::size_t AUDIO_MAX_PIECE_SAMPLES = 65536;

// Puts up to `capacity` bytes at `buffer` and returns how many it put there
// (it may put fewer than asked at any time), 0 at the end of the input, or -1
// after a read error with errno set.
using audio_read_function = std::int64_t (*)(void* context, unsigned char* buffer,
                                             std::size_t capacity);

// Where the bytes come from: the first of these that is set. A descriptor is
// read with read(2), each read handing on what has come so far, which suits a
// pipe; a FILE* with fread, which waits for a whole buffer (64 KiB) or the
// end. The reader closes neither.
struct audio_source {
    int descriptor = -1;
    std::FILE* file = nullptr;
    audio_read_function read = nullptr;
    void* context = nullptr;
};

enum class audio_error : std::uint8_t {
    none,
    read_failed,       // the system's errno in `system_error`
    empty,             // no byte at all where a WAVE header was expected
    truncated_header,  // the input ends inside the header; `value`: the bytes read
    not_wave,          // neither RIFF/WAVE nor a format recognised below
    compressed_file,   // FLAC, MP3, Ogg, AIFF, ... by its first bytes; `name`
    not_pcm,           // a format tag that is no PCM; `value`: the tag, `name` if known
    bad_subformat,     // WAVE_FORMAT_EXTENSIBLE with a GUID of no known kind
    bad_fmt,           // an fmt chunk too short for its tag; `value`: its size
    data_before_fmt,   // the data chunk comes first, and the input cannot seek back to it
    no_fmt,            // a data chunk, and no fmt chunk after it
    zero_channels,
    bad_bits,  // `value`: bits per sample; `is_float` whether IEEE float
    bad_rate,  // `value`: the rate in Hz
    out_of_memory,
};

struct audio_status {
    audio_error error = audio_error::none;
    int system_error = 0;        // errno of read_failed
    std::uint32_t value = 0;     // see audio_error
    bool is_float = false;       // for bad_bits
    const char* name = nullptr;  // static storage: "MP3", "FLAC", "A-law", ...
};

inline bool audio_ok(const audio_status& status)
{
    return status.error == audio_error::none;
}

// A sentence for `status`, lower case with no full stop, such as "not a
// RIFF/WAVE file" or "the WAVE file holds MP3 audio (format tag 0x0055), not
// PCM", written NUL-terminated into `text` (cut to `size` bytes). Returns
// `text`.
const char* audio_status_text(const audio_status& status, char* text, std::size_t size);

// Whether the input is audio of a kind that a converter such as sox reads
// (compressed_file, not_pcm, bad_subformat): the message should say how to
// convert it.
bool audio_status_convertible(const audio_status& status);

// The format of raw PCM input, or what the WAVE header said.
struct audio_format {
    std::uint32_t rate_hz = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits = 0;         // bits per sample as stated; 8 is unsigned
    bool is_float = false;          // IEEE float, 32 or 64 bits
    std::uint32_t frame_bytes = 0;  // bytes of one frame, all channels
};

// What a reader knows about its input once it is open.
struct audio_info {
    audio_format format;
    std::uint16_t format_tag = 0;   // 1, 3 or 0xFFFE; 0 for raw input
    std::int64_t header_bytes = 0;  // bytes before the first sample
    std::int64_t data_bytes = -1;   // the data chunk's stated size; -1 unknown or raw
};

struct audio_reader;  // opaque

// Reads the WAVE header from `source` and stores a reader standing at the
// first sample in *out, which the caller then owns (audio_reader_destroy). On
// an error *out is null.
audio_status audio_reader_open_wave(const audio_source& source, audio_reader** out);

// A reader of raw PCM of `format` (rate_hz, channels, bits, is_float; the
// frame size is worked out) from `source`; reads nothing yet.
audio_status audio_reader_open_raw(const audio_source& source, const audio_format& format,
                                   audio_reader** out);

const audio_info& audio_reader_info(const audio_reader* reader);

// Reads the next piece: one read of the source, or more while not a whole
// frame has come. Points *samples at 1 to AUDIO_MAX_PIECE_SAMPLES mono
// samples owned by the reader (valid until the next call) and sets *count;
// at the end of the input *count is 0. After a read error *count is 0 and the
// samples read before it have all been handed out.
audio_status audio_reader_next(audio_reader* reader, const float** samples, std::size_t* count);

// Frames handed out so far.
std::int64_t audio_reader_frames(const audio_reader* reader);

// Float samples beyond full scale so far: a NaN is handed out as 0, and a
// value beyond -1 .. 1, an infinity too, as -1 or 1, so that what follows
// (filters, levels, casts to integers) sees finite samples within full scale.
// Counted per channel, before the mix.
std::int64_t audio_reader_clipped_samples(const audio_reader* reader);

// The frame (counted from 0) holding the first of them; -1 while there is none.
std::int64_t audio_reader_first_clipped_frame(const audio_reader* reader);

// Frees a reader; null is allowed. Closes nothing of its source.
void audio_reader_destroy(audio_reader* reader);
