/*
 * Turns a descriptor's bytes into pieces of interleaved I/Q floats through one fixed byte buffer
 * and one fixed float buffer, both owned by the reader. Opening a WAVE input walks its chunks to
 * the first data byte, filling in the sample kind, rate and data bound; opening raw input takes
 * these from the caller and reads nothing. Each later call converts the whole pairs already
 * buffered and reads again only when less than one pair is left. Header parsing and sample reading
 * share the buffer and its start and end marks, so bytes read along with the header become the
 * first samples.
 */
#include "io/iq_stream.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <unistd.h>

namespace {

// Must exceed both the 48 bytes the header parser looks at in one go and the 16 bytes of the
// widest pair. At 262144 bytes it holds 131072 cu8 pairs, handed out as four pieces between reads.
constexpr std::size_t READ_BYTES = 1 << 18;
constexpr std::uint16_t TAG_PCM = 1;
constexpr std::uint16_t TAG_FLOAT = 3;
constexpr std::uint16_t TAG_EXTENSIBLE = 0xFFFE;
// The fields parse_fmt reads for every tag end at byte 16: bits per sample sits at 14 and 15.
constexpr std::size_t FMT_RECORD_BYTES = 16;
// An extensible record is read up to byte 40: the inner tag at 24, then the 14 GUID bytes from 26.
constexpr std::size_t FMT_EXTENSIBLE_BYTES = 40;
constexpr unsigned char GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint32_t UNKNOWN_SIZES[] = {0, 0x7FFFF000, 0xFFFFFFFF};

// Assembling numbers from single bytes works at any address and on a host of either byte order.
std::uint16_t le16_at(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32_at(const unsigned char* p)
{
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16)
        | (std::uint32_t{p[3]} << 24);
}

std::uint64_t le64_at(const unsigned char* p)
{
    return std::uint64_t{le32_at(p)} | (std::uint64_t{le32_at(p + 4)} << 32);
}

iq_status failure(iq_error error, std::uint32_t value = 0)
{
    iq_status status;
    status.error = error;
    status.value = value;
    return status;
}

std::uint32_t sample_bytes(iq_sample sample)
{
    switch (sample) {
    case iq_sample::u8:
    case iq_sample::cu8: return 1;
    case iq_sample::s16: return 2;
    case iq_sample::s24: return 3;
    case iq_sample::s32:
    case iq_sample::f32: return 4;
    case iq_sample::f64: return 8;
    }
    // Reached only by a value outside the enumeration.
    return 1;
}

}  // namespace

// The state of one reader, with 0 <= start <= end <= READ_BYTES throughout. It stands outside the
// unnamed namespace because the header declares the type for callers.
struct iq_reader {
    int descriptor = -1;
    iq_info info;
    unsigned char* bytes = nullptr;  // [start, end) read and not used yet
    std::size_t start = 0, end = 0;
    float* pairs = nullptr;
    bool source_ended = false;
    // When false, the data runs to the end of the input and `remaining` has no meaning.
    bool bounded = false;        // the data ends after `remaining` more bytes
    std::uint64_t remaining = 0;
    // Counts header bytes as well, which gives truncated_header its byte count.
    std::int64_t consumed = 0;   // bytes used so far
    std::int64_t handed = 0;     // pairs handed out
    // Set once the data has ended, so that later calls return a count of 0 without reading again.
    bool finished = false;
};

namespace {

std::size_t buffered(const iq_reader* r)
{
    return r->end - r->start;
}

// Does one successful read, appending whatever has come, possibly a single byte. There must be
// room: either end lies below READ_BYTES or start is above 0. With a full buffer and start at 0
// the read would ask for 0 bytes, and its result of 0 would pass for the end of the input.
iq_status read_more(iq_reader* r)
{
    // Unused bytes move to the front only once the buffer's end is reached. This invalidates
    // pointers into the buffer, so callers take theirs again after a read.
    if (r->end == READ_BYTES) {
        std::memmove(r->bytes, r->bytes + r->start, buffered(r));
        r->end -= r->start;
        r->start = 0;
    }
    for (;;) {
        ssize_t got = ::read(r->descriptor, r->bytes + r->end, READ_BYTES - r->end);
        // A signal that interrupts the read before any byte arrives is no error; the read is
        // simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            iq_status status = failure(iq_error::read_failed);
            status.system_error = errno != 0 ? errno : EIO;
            return status;
        }
        if (got == 0) r->source_ended = true;
        r->end += static_cast<std::size_t>(got);
        return {};
    }
}

// Reads until `want` bytes are buffered or the input ends. Reaching the end is still a success, so
// callers must check buffered() afterwards.
iq_status fill(iq_reader* r, std::size_t want)
{
    while (buffered(r) < want && !r->source_ended) {
        if (iq_status status = read_more(r); !iq_ok(status)) return status;
    }
    return {};
}

void use(iq_reader* r, std::size_t count)
{
    r->start += count;
    r->consumed += static_cast<std::int64_t>(count);
}

// Reads past `count` bytes; false (with *status for a read error) when the
// input ends first.
bool skip(iq_reader* r, std::uint64_t count, iq_status* status)
{
    while (count > 0) {
        if (buffered(r) == 0) {
            // Nothing is left to keep, so the next read gets the whole buffer. Chunks larger than
            // the buffer pass through it in steps.
            r->start = r->end = 0;
            *status = fill(r, 1);
            if (!iq_ok(*status) || buffered(r) == 0) return false;
        }
        std::size_t step = buffered(r) < count ? buffered(r) : static_cast<std::size_t>(count);
        use(r, step);
        count -= step;
    }
    return true;
}

iq_status check_rate(std::uint32_t rate_hz)
{
    if (rate_hz < IQ_MIN_RATE_HZ || rate_hz > IQ_MAX_RATE_HZ) return failure(iq_error::bad_rate, rate_hz);
    return {};
}

// Fills in the sample kind, rate and pair size from an fmt record. `body` holds at least 16 bytes,
// and 40 when the stated `size` is that large; the size test for the extensible tag comes before
// any byte past 16 is read. The rate is checked last, so an unsupported sample format is reported
// ahead of a bad rate.
iq_status parse_fmt(iq_reader* r, const unsigned char* body, std::uint32_t size)
{
    std::uint16_t tag = le16_at(body);
    const std::uint16_t channels = le16_at(body + 2);
    const std::uint32_t rate = le32_at(body + 4);
    const std::uint16_t block_align = le16_at(body + 12);
    const std::uint16_t bits = le16_at(body + 14);
    if (tag == TAG_EXTENSIBLE) {
        if (size < FMT_EXTENSIBLE_BYTES) return failure(iq_error::bad_fmt, size);
        if (std::memcmp(body + 26, GUID_TAIL, sizeof GUID_TAIL) != 0) return failure(iq_error::not_pcm, tag);
        // From here on the inner tag decides, and it is also the one reported if it is neither PCM
        // nor float.
        tag = le16_at(body + 24);
    }
    if (tag != TAG_PCM && tag != TAG_FLOAT) return failure(iq_error::not_pcm, tag);
    if (channels != 2) return failure(iq_error::not_two_channels, channels);
    if (tag == TAG_FLOAT) {
        if (bits != 32 && bits != 64) {
            iq_status status = failure(iq_error::bad_bits, bits);
            status.is_float = true;
            return status;
        }
        r->info.sample = bits == 32 ? iq_sample::f32 : iq_sample::f64;
    } else {
        if (bits == 0 || bits > 32) return failure(iq_error::bad_bits, bits);
        // Bits round up to whole bytes, and a block align that fits may widen the container. 20
        // bits give 3 bytes; with a block align of 8, 8 / 2 = 4 bytes per sample, read as s32. An
        // odd, too small or too large block align is ignored.
        std::uint32_t container = (bits + 7u) / 8u;
        if (block_align % 2 == 0 && block_align / 2 >= container && block_align / 2 <= 4)
            container = block_align / 2u;
        // Indexed by container bytes less one; the tests above keep the container within 1 to 4.
        const iq_sample kinds[] = {iq_sample::u8, iq_sample::s16, iq_sample::s24, iq_sample::s32};
        r->info.sample = kinds[container - 1];
    }
    r->info.rate_hz = rate;
    r->info.pair_bytes = 2 * sample_bytes(r->info.sample);
    return check_rate(rate);
}

bool is_unknown_size(std::uint32_t size)
{
    for (std::uint32_t unknown : UNKNOWN_SIZES)
        if (size == unknown) return true;
    return false;
}

// Leaves the reader at the first data byte. Every pass of the loop looks at one chunk header, and
// the loop ends only at the data chunk or with an error.
iq_status parse_wave_header(iq_reader* r)
{
    iq_status status = fill(r, 12);
    if (!iq_ok(status)) return status;
    const unsigned char* p = r->bytes + r->start;
    const std::size_t count = buffered(r);
    if (count == 0) return failure(iq_error::empty);
    // An input shorter than four bytes is compared as far as it goes: "RI" counts as a truncated
    // header, "XY" as no WAVE file.
    const std::size_t head = count < 4 ? count : 4;
    const bool rf64 = std::memcmp(p, "RF64", head) == 0;
    if ((!rf64 && std::memcmp(p, "RIFF", head) != 0) || (count >= 12 && std::memcmp(p + 8, "WAVE", 4) != 0))
        return failure(iq_error::not_wave);
    if (count < 12) return failure(iq_error::truncated_header, static_cast<std::uint32_t>(count));
    use(r, 12);
    bool have_fmt = false;
    std::uint64_t ds64_data = 0;
    bool have_ds64 = false;
    for (;;) {
        status = fill(r, 8);
        if (!iq_ok(status)) return status;
        if (buffered(r) < 8) return failure(iq_error::truncated_header, static_cast<std::uint32_t>(r->consumed + buffered(r)));
        const unsigned char* header = r->bytes + r->start;
        const std::uint32_t size = le32_at(header + 4);
        // Chunks are padded to an even length: a size of 5 skips 6 bytes. The 64-bit sum keeps
        // 0xFFFFFFFF plus its pad byte from wrapping to 0.
        const std::uint64_t padded = std::uint64_t{size} + (size & 1);
        if (std::memcmp(header, "data", 4) == 0) {
            if (!have_fmt) return failure(iq_error::data_before_fmt);
            use(r, 8);
            // The ds64 size counts only when the 32-bit field holds 0xFFFFFFFF. An RF64 input
            // without a ds64 chunk falls to the other branch, where that value means reading to
            // the end.
            if (rf64 && have_ds64 && size == 0xFFFFFFFF) {
                r->bounded = true;
                r->remaining = ds64_data;
            } else {
                r->bounded = !is_unknown_size(size);
                r->remaining = size;
            }
            r->info.data_bytes = r->bounded ? static_cast<std::int64_t>(r->remaining) : -1;
            return {};
        }
        // Only the first fmt chunk counts; a later one is skipped like an unknown chunk.
        const bool is_fmt = std::memcmp(header, "fmt ", 4) == 0 && !have_fmt;
        const bool is_ds64 = std::memcmp(header, "ds64", 4) == 0 && rf64;
        if (is_fmt || is_ds64) {
            if (is_fmt && size < FMT_RECORD_BYTES) return failure(iq_error::bad_fmt, size);
            if (is_ds64 && size < 24) return failure(iq_error::bad_fmt, size);
            // At most 40 bytes are looked at, the size of `body`, however long the chunk says it
            // is.
            const std::size_t want = is_ds64 ? 24 : (size < FMT_EXTENSIBLE_BYTES ? size : FMT_EXTENSIBLE_BYTES);
            status = fill(r, 8 + want);
            if (!iq_ok(status)) return status;
            if (buffered(r) < 8 + want)
                return failure(iq_error::truncated_header, static_cast<std::uint32_t>(r->consumed + buffered(r)));
            unsigned char body[FMT_EXTENSIBLE_BYTES];
            // The address is worked out afresh because the fill above may have moved the buffer,
            // leaving `header` stale.
            std::memcpy(body, r->bytes + r->start + 8, want);
            if (is_fmt) {
                status = parse_fmt(r, body, size);
                if (!iq_ok(status)) return status;
                have_fmt = true;
            } else {
                // ds64: RIFF size, data size, sample count (64 bits each).
                ds64_data = le64_at(body + 8);
                have_ds64 = true;
            }
        }
        // The body was copied without being used up, so every kind of chunk is stepped over alike:
        // its 8 header bytes, then its padded size.
        use(r, 8);
        if (!skip(r, padded, &status)) {
            if (!iq_ok(status)) return status;
            return failure(iq_error::truncated_header, static_cast<std::uint32_t>(r->consumed));
        }
    }
}

template <std::size_t width, typename Decode>
void convert_pairs(const unsigned char* in, std::size_t count, float scale, float* out, Decode decode)
{
    for (std::size_t i = 0; i < 2 * count; ++i) out[i] = decode(in + i * width) * scale;
}

float finite_or_zero(float value)
{
    return std::isfinite(value) ? value : 0.0f;
}

void convert(iq_sample sample, const unsigned char* in, std::size_t count, float* out)
{
    switch (sample) {
    case iq_sample::u8:
        // Byte 0 becomes -1, 128 becomes 0 and 255 becomes 127 / 128, just below full scale.
        convert_pairs<1>(in, count, 1.0f / 128, out,
                         [](const unsigned char* p) { return static_cast<float>(int{p[0]} - 128); });
        break;
    case iq_sample::cu8:
        // The centre lies between 127 and 128, so no byte gives exactly 0, and 0 and 255 lie
        // equally far from it.
        convert_pairs<1>(in, count, 1.0f / 127.5f, out,
                         [](const unsigned char* p) { return static_cast<float>(p[0]) - 127.5f; });
        break;
    case iq_sample::s16:
        convert_pairs<2>(in, count, 1.0f / 32768, out, [](const unsigned char* p) {
            return static_cast<float>(static_cast<std::int16_t>(le16_at(p)));
        });
        break;
    case iq_sample::s24:
        convert_pairs<3>(in, count, 1.0f / 8388608, out, [](const unsigned char* p) {
            // The three bytes go to the top of the word, so that the signed shift back by 8
            // extends the sign: FF FF FF becomes 0xFFFFFF00, which is -256, and then -1.
            const std::uint32_t u = (std::uint32_t{p[0]} << 8) | (std::uint32_t{p[1]} << 16)
                | (std::uint32_t{p[2]} << 24);
            return static_cast<float>(static_cast<std::int32_t>(u) >> 8);
        });
        break;
    case iq_sample::s32:
        convert_pairs<4>(in, count, 1.0f / 2147483648.0f, out, [](const unsigned char* p) {
            // A float keeps 24 significant bits, so large values are rounded here; the largest
            // positive sample comes out as exactly 1.0.
            return static_cast<float>(static_cast<std::int32_t>(le32_at(p)));
        });
        break;
    case iq_sample::f32:
        // Finite values pass unchanged, those beyond full scale included; there is no clipping.
        convert_pairs<4>(in, count, 1.0f, out,
                         [](const unsigned char* p) { return finite_or_zero(std::bit_cast<float>(le32_at(p))); });
        break;
    case iq_sample::f64:
        convert_pairs<8>(in, count, 1.0f, out, [](const unsigned char* p) {
            // A double beyond a float's range would not convert (undefined,
            // and an infinity in practice): it reads as the largest float.
            constexpr double most = std::numeric_limits<float>::max();
            const double value = std::bit_cast<double>(le64_at(p));
            return std::isfinite(value) ? static_cast<float>(std::clamp(value, -most, most)) : 0.0f;
        });
        break;
    }
}

iq_reader* new_reader(int descriptor)
{
    auto* r = new (std::nothrow) iq_reader;
    if (r == nullptr) return nullptr;
    r->descriptor = descriptor;
    r->bytes = new (std::nothrow) unsigned char[READ_BYTES];
    r->pairs = new (std::nothrow) float[2 * IQ_MAX_PIECE_PAIRS];
    // Either buffer may be missing; the members start as null, so destroying the half-built reader
    // frees just what was allocated.
    if (r->bytes == nullptr || r->pairs == nullptr) {
        iq_reader_destroy(r);
        return nullptr;
    }
    return r;
}

}  // namespace

// Leaves `text` untouched when `size` is 0, as there is no room even for the NUL.
const char* iq_status_text(const iq_status& status, char* text, std::size_t size)
{
    if (size == 0) return text;
    switch (status.error) {
    case iq_error::none: std::snprintf(text, size, "no error"); break;
    case iq_error::read_failed: std::snprintf(text, size, "%s", std::strerror(status.system_error)); break;
    case iq_error::empty: std::snprintf(text, size, "empty input: no WAVE header"); break;
    case iq_error::truncated_header:
        std::snprintf(text, size, "truncated WAVE header: the input ends after %u bytes, before the data chunk",
                      status.value);
        break;
    case iq_error::not_wave:
        std::snprintf(text, size, "not a RIFF/WAVE file (raw I/Q needs --raw RATE FORMAT)");
        break;
    case iq_error::not_pcm:
        std::snprintf(text, size, "the WAVE file's format tag 0x%04X is neither PCM (1) nor IEEE float (3)",
                      status.value);
        break;
    case iq_error::bad_fmt:
        std::snprintf(text, size, "the WAVE file's fmt or ds64 chunk is too short (%u bytes)", status.value);
        break;
    case iq_error::data_before_fmt:
        std::snprintf(text, size, "the WAVE file's data chunk comes before its fmt chunk");
        break;
    case iq_error::not_two_channels:
        std::snprintf(text, size, "the WAVE file has %u channel%s: I/Q needs 2, I (left) and Q (right)",
                      status.value, status.value == 1 ? "" : "s");
        break;
    case iq_error::bad_bits:
        if (status.is_float)
            std::snprintf(text, size, "%u-bit float samples are not supported (32 or 64 bits)", status.value);
        else
            std::snprintf(text, size, "%u-bit samples are not supported (8, 16, 24 or 32 bits)", status.value);
        break;
    case iq_error::bad_rate:
        std::snprintf(text, size, "the rate %u Hz lies outside %u to %u Hz", status.value, IQ_MIN_RATE_HZ,
                      IQ_MAX_RATE_HZ);
        break;
    case iq_error::partial_pair:
        std::snprintf(text, size, "the I/Q samples end inside a pair (%u byte%s left over)", status.value,
                      status.value == 1 ? "" : "s");
        break;
    case iq_error::out_of_memory: std::snprintf(text, size, "out of memory"); break;
    }
    return text;
}

bool iq_parse_raw_format(const char* name, iq_sample* sample)
{
    // Names are matched exactly, case included, and *sample is left alone when none fits.
    const struct {
        const char* name;
        iq_sample sample;
    } formats[] = {{"cu8", iq_sample::cu8}, {"cs16", iq_sample::s16}, {"cf32", iq_sample::f32}};
    for (const auto& f : formats) {
        if (std::strcmp(name, f.name) == 0) {
            *sample = f.sample;
            return true;
        }
    }
    return false;
}

iq_status iq_reader_open_wave(int descriptor, iq_reader** out)
{
    *out = nullptr;
    iq_reader* r = new_reader(descriptor);
    if (r == nullptr) return failure(iq_error::out_of_memory);
    iq_status status = parse_wave_header(r);
    // The reader goes to the caller only after the whole header has been accepted; until then it
    // is freed here and *out stays null.
    if (!iq_ok(status)) {
        iq_reader_destroy(r);
        return status;
    }
    *out = r;
    return status;
}

iq_status iq_reader_open_raw(int descriptor, std::uint32_t rate_hz, iq_sample sample, iq_reader** out)
{
    *out = nullptr;
    // Checked before allocating, so a bad rate costs no memory. The reader stays unbounded: raw
    // data runs to the end of the input.
    iq_status status = check_rate(rate_hz);
    if (!iq_ok(status)) return status;
    iq_reader* r = new_reader(descriptor);
    if (r == nullptr) return failure(iq_error::out_of_memory);
    r->info.rate_hz = rate_hz;
    r->info.sample = sample;
    r->info.pair_bytes = 2 * sample_bytes(sample);
    *out = r;
    return status;
}

const iq_info& iq_reader_info(const iq_reader* reader)
{
    return reader->info;
}

// Serves buffered pairs first and reads only when not one whole pair is there, so a slow pipe's
// samples are handed on as they come. A read error does not set `finished`, so another call tries
// the read again.
iq_status iq_reader_next(iq_reader* r, const float** pairs, std::size_t* count)
{
    *pairs = r->pairs;
    *count = 0;
    const std::size_t pair = r->info.pair_bytes;
    while (!r->finished) {
        std::size_t usable = buffered(r);
        // Bytes past the data chunk's stated end may already be buffered; this keeps trailing
        // chunks from being taken for samples.
        if (r->bounded && r->remaining < usable) usable = static_cast<std::size_t>(r->remaining);
        if (usable >= pair) {
            std::size_t n = usable / pair;
            if (n > IQ_MAX_PIECE_PAIRS) n = IQ_MAX_PIECE_PAIRS;
            convert(r->info.sample, r->bytes + r->start, n, r->pairs);
            use(r, n * pair);
            if (r->bounded) r->remaining -= n * pair;
            r->handed += static_cast<std::int64_t>(n);
            *count = n;
            return {};
        }
        // Less than a pair is usable here. If neither the stated size nor the input has ended, the
        // rest of the pair may still come. An input that stops before its stated size simply ends
        // the data.
        const bool data_ended = (r->bounded && r->remaining < pair) || r->source_ended;
        if (data_ended) {
            r->finished = true;
            // `finished` is already set, so this error comes once and the next call reports a
            // normal end.
            if (usable > 0) return failure(iq_error::partial_pair, static_cast<std::uint32_t>(usable));
            break;
        }
        if (iq_status status = read_more(r); !iq_ok(status)) return status;
    }
    return {};
}

std::int64_t iq_reader_pairs(const iq_reader* reader)
{
    return reader->handed;
}

void iq_reader_destroy(iq_reader* reader)
{
    if (reader == nullptr) return;
    delete[] reader->bytes;
    delete[] reader->pairs;
    delete reader;
}
