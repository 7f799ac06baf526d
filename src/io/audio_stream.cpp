/*
 * Turns a WAVE stream, or headerless samples in a format the caller states, into pieces of mono
 * float samples, each the mean of one frame. Opening a reader settles the format, from the fmt
 * chunk or from the caller, and then sizes the buffers for it; audio_reader_next afterwards
 * alternates between refilling the byte buffer and converting whole frames out of it. Bytes go
 * from read_source through the [start, end) window of the buffer to convert and the sample buffer.
 * Header parsing and sample reading share that window, so samples read along with the header are
 * not lost. Errors travel as audio_status values, and allocation failures become one too.
 */
#include "io/audio_stream.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

// Bytes read from the source at a time, unless a frame is larger.
constexpr std::size_t READ_BYTES = 65536;

// What the fmt chunk holds that the reader looks at: the 16-byte record and,
// for WAVE_FORMAT_EXTENSIBLE, the 24 bytes after cbSize's 2.
constexpr std::size_t FMT_RECORD_BYTES = 16;
constexpr std::size_t FMT_EXTENSIBLE_BYTES = 40;

constexpr std::uint16_t TAG_PCM = 1;
constexpr std::uint16_t TAG_FLOAT = 3;
// The tag of a format whose real tag sits in the first two bytes of the subformat GUID; parse_fmt
// replaces it by that one before judging the format.
constexpr std::uint16_t TAG_EXTENSIBLE = 0xFFFE;

// The last 14 bytes of every subformat GUID of WAVE_FORMAT_EXTENSIBLE; the
// first two are the format tag.
constexpr unsigned char GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Data sizes that writers which cannot seek back leave in the header.
constexpr std::uint32_t UNKNOWN_SIZES[] = {0, 0x7FFFF000, 0xFFFFFFFF};

// Integer kinds go by the bytes a sample occupies, not by its stated bits: 12-bit samples in 2
// bytes are s16, and 24-bit samples in 4 bytes are s32. One-byte samples are unsigned, the wider
// ones signed.
enum class sample_kind : std::uint8_t { u8, s16, s24, s32, f32, f64 };

}  // namespace

// Owns `bytes` and `samples`, which audio_reader_destroy frees; the source stays the caller's to
// close. Between calls start <= end <= capacity holds. `remaining` has a meaning only while
// `bounded` is true, and `sample_capacity` counts frames, since a frame yields one float.
struct audio_reader {
    audio_source source;
    audio_info info;
    sample_kind kind;
    unsigned char* bytes;  // [start, end) are read and not used yet
    std::size_t capacity;
    std::size_t start;
    std::size_t end;
    float* samples;
    std::size_t sample_capacity;
    bool source_ended;  // the source returned 0
    bool bounded;       // the data ends after `remaining` more bytes
    std::uint64_t remaining;
    bool pad_after_data;    // the stated data size is odd
    bool finished;          // the data chunk has ended
    std::int64_t consumed;  // bytes used from the source so far
    // Frames handed out so far, and so also the index of the first frame of the piece being
    // converted.
    std::int64_t frames;
    std::int64_t clipped;        // float samples beyond full scale, made finite
    std::int64_t first_clipped;  // the frame of the first of them; -1 while none
};

namespace {

std::uint16_t le16_at(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before its shift: p[3] << 24 as an int would overflow for bytes from 0x80
// up. Building the value from bytes also makes it independent of alignment and of the machine's
// byte order.
std::uint32_t le32_at(const unsigned char* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16)
        | (std::uint32_t{p[3]} << 24);
}

// `value` and `name` fill in the message of audio_status_text. The names given here are string
// literals, so the status stays usable after the reader that failed is destroyed.
audio_status failure(audio_error error, std::uint32_t value = 0, const char* name = nullptr)
{
    audio_status status;
    status.error = error;
    status.value = value;
    status.name = name;
    return status;
}

audio_status read_failure(int system_error)
{
    audio_status status = failure(audio_error::read_failed);
    status.system_error = system_error;
    return status;
}

// Uses the first source that is set: the descriptor, then the FILE, then the callback. Gives the
// bytes read, 0 at the end, or a negative value on failure, with the cause expected in errno.
// Fewer bytes than `capacity` do not mean the end.
std::int64_t read_source(const audio_source& source, unsigned char* buffer, std::size_t capacity)
{
    if (source.descriptor >= 0) {
        for (;;) {
            // A signal that interrupts the read before any byte arrived is no error, so the read
            // is tried again.
            ssize_t got = ::read(source.descriptor, buffer, capacity);
            if (got >= 0 || errno != EINTR) {
                return got;
            }
        }
    }
    if (source.file != nullptr) {
        std::size_t got = std::fread(buffer, 1, capacity, source.file);
        // A zero count from fread can mean the end or an error, and ferror tells them apart. When
        // an error follows some bytes, those bytes are returned first.
        if (got == 0 && std::ferror(source.file)) {
            if (errno == 0) {
                errno = EIO;
            }
            return -1;
        }
        return static_cast<std::int64_t>(got);
    }
    if (source.read != nullptr) {
        return source.read(source.context, buffer, capacity);
    }
    // No source is set at all; this reports it like a read from a bad descriptor.
    errno = EBADF;
    return -1;
}

std::size_t buffered(const audio_reader* r)
{
    return r->end - r->start;
}

// Reads once from the source into the room after the buffered bytes (moving
// them to the front when the buffer is full up to its end); notes the end of
// the source.
audio_status read_more(audio_reader* r)
{
    if (r->end == r->capacity) {
        std::memmove(r->bytes, r->bytes + r->start, buffered(r));
        r->end -= r->start;
        r->start = 0;
    }
    // Cleared so that a stale errno is not taken for this read's cause: fread or the callback may
    // fail without setting it, and EIO then stands in.
    errno = 0;
    std::int64_t got = read_source(r->source, r->bytes + r->end, r->capacity - r->end);
    if (got < 0) {
        return read_failure(errno != 0 ? errno : EIO);
    }
    if (got == 0) {
        // Stays set until seek_to clears it, and keeps fill from reading again after the end.
        r->source_ended = true;
    }
    r->end += static_cast<std::size_t>(got);
    return {};
}

// Makes at least `want` (at most the capacity) bytes buffered, or as many as
// the source has before its end.
audio_status fill(audio_reader* r, std::size_t want)
{
    // One read may bring less than asked, as from a pipe, so this repeats until enough is there.
    // Reaching the end early is no failure: callers must compare buffered() with what they wanted.
    while (buffered(r) < want && !r->source_ended) {
        if (audio_status status = read_more(r); !audio_ok(status)) {
            return status;
        }
    }
    return {};
}

// Takes `count` bytes, at most buffered(), off the front of the window. It leaves `remaining`
// alone; audio_reader_next lowers that itself.
void use(audio_reader* r, std::size_t count)
{
    r->start += count;
    r->consumed += static_cast<std::int64_t>(count);
}

// Reads past `count` bytes. Returns false when the input ends first.
bool skip(audio_reader* r, std::uint64_t count, audio_status* status)
{
    while (count > 0) {
        if (buffered(r) == 0) {
            // With nothing left to keep, going back to the front gives the next read the whole
            // buffer, and no bytes need moving.
            r->start = r->end = 0;
            *status = fill(r, 1);
            // False comes with a failed status when a read failed, and with a good one when the
            // input just ended; the caller has to look at the status to tell.
            if (!audio_ok(*status) || buffered(r) == 0) {
                return false;
            }
        }
        std::size_t step = buffered(r) < count ? buffered(r) : static_cast<std::size_t>(count);
        use(r, step);
        count -= step;
    }
    return true;
}

audio_reader* new_reader(const audio_source& source)
{
    // The braces zero the counts, flags and pointers, so audio_reader_destroy can run on a reader
    // that has no sample buffer yet.
    auto* r = new (std::nothrow) audio_reader{};
    if (r == nullptr) {
        return nullptr;
    }
    r->first_clipped = -1;
    r->source = source;
    r->capacity = READ_BYTES;
    r->bytes = new (std::nothrow) unsigned char[r->capacity];
    if (r->bytes == nullptr) {
        delete r;
        return nullptr;
    }
    return r;
}

// Names are for the message alone. An unlisted tag gives null, and audio_status_text then prints
// the number without a name.
const char* tag_name(std::uint16_t tag)
{
    switch (tag) {
    case 0x0002: return "Microsoft ADPCM";
    case 0x0006: return "A-law";
    case 0x0007: return "mu-law";
    case 0x0011: return "IMA ADPCM";
    case 0x0031: return "GSM 6.10";
    case 0x0050: return "MPEG";
    case 0x0055: return "MP3";
    case 0x00FF: return "AAC";
    case 0x1610: return "AAC";
    case 0x2000: return "AC-3";
    case 0xF1AC: return "FLAC";
    default: return nullptr;
    }
}

// A compressed or foreign format by its first bytes (at least 4 of them).
const char* foreign_file(const unsigned char* p, std::size_t count)
{
    // Each test checks `count` first, so an input shorter than a signature is never read past its
    // end.
    if (count >= 4 && std::memcmp(p, "fLaC", 4) == 0)
        return "a FLAC file";
    if (count >= 4 && std::memcmp(p, "OggS", 4) == 0)
        return "an Ogg file";
    if (count >= 3 && std::memcmp(p, "ID3", 3) == 0)
        return "an MP3 file";
    // Eleven set bits are the sync and the next test wants a layer: FF FB passes, as FB & 06 is
    // 02, while FF F1, an AAC ADTS header, has layer 0 and does not.
    if (count >= 2 && p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && (p[1] & 0x06) != 0) {
        return "an MP3 file";  // an MPEG audio frame sync with a layer
    }
    if (count >= 4 && std::memcmp(p, "FORM", 4) == 0)
        return "an AIFF file";
    // An MP4 file starts with the 4-byte size of its first box, so the type to look for comes
    // after it.
    if (count >= 8 && std::memcmp(p + 4, "ftyp", 4) == 0)
        return "an MP4 or M4A file";
    if (count >= 4 && std::memcmp(p, "RIFX", 4) == 0)
        return "a big-endian RIFX file";
    if (count >= 4 && std::memcmp(p, "riff", 4) == 0)
        return "a Wave64 file";
    if (count >= 4 && std::memcmp(p, "caff", 4) == 0)
        return "a CAF file";
    return nullptr;
}

// Checks `format`'s counts and works out the sample kind and frame size.
audio_status settle_format(audio_format* format, std::uint32_t container_bytes, sample_kind* kind)
{
    // Must come before anything divides by the frame size, which would be 0 here.
    if (format->channels == 0) {
        return failure(audio_error::zero_channels);
    }
    if (format->is_float) {
        if (format->bits != 32 && format->bits != 64) {
            audio_status status = failure(audio_error::bad_bits, format->bits);
            status.is_float = true;
            return status;
        }
        *kind = format->bits == 32 ? sample_kind::f32 : sample_kind::f64;
        // The block size from the header plays no part for float samples: their width follows from
        // the bits.
        container_bytes = format->bits / 8;
    } else {
        if (format->bits == 0 || format->bits > 32) {
            return failure(audio_error::bad_bits, format->bits);
        }
        // Bits rounded up to whole bytes: 12 bits need 2, 20 bits need 3.
        const std::uint32_t least = (format->bits + 7) / 8;
        // A container that cannot hold the bits, or is wider than 4 bytes, is not believed and the
        // least width is taken. The callers' 0 for "not known" ends up here too.
        if (container_bytes < least || container_bytes > 4) {
            container_bytes = least;
        }
        const sample_kind kinds[] = {sample_kind::u8, sample_kind::s16, sample_kind::s24,
                                     sample_kind::s32};
        *kind = kinds[container_bytes - 1];
    }
    if (format->rate_hz < AUDIO_MIN_RATE_HZ || format->rate_hz > AUDIO_MAX_RATE_HZ) {
        return failure(audio_error::bad_rate, format->rate_hz);
    }
    // For example, 2 channels of 3 bytes make 6. make_room and audio_reader_next divide by this,
    // so it must be settled before either runs.
    format->frame_bytes = format->channels * container_bytes;
    return {};
}

// Sizes the buffers for whole frames of `r`'s format.
bool make_room(audio_reader* r)
{
    const std::size_t frame = r->info.format.frame_bytes;
    // Room for two frames lets a frame that straddles two reads be completed, and holds the
    // partial frame, pad byte and 4 more bytes that audio_reader_next looks at where the data
    // ends.
    if (2 * frame > r->capacity) {
        auto* larger = new (std::nothrow) unsigned char[2 * frame];
        if (larger == nullptr) {
            return false;
        }
        // Parsing the header has usually read some samples already, so the unused bytes must move
        // to the new buffer.
        std::memcpy(larger, r->bytes + r->start, buffered(r));
        r->end -= r->start;
        r->start = 0;
        delete[] r->bytes;
        r->bytes = larger;
        r->capacity = 2 * frame;
    }
    // One float per frame: 65536 bytes of 4-byte frames give 16384, unless the limit below is
    // smaller.
    r->sample_capacity = r->capacity / frame;
    if (r->sample_capacity > AUDIO_MAX_PIECE_SAMPLES) {
        r->sample_capacity = AUDIO_MAX_PIECE_SAMPLES;
    }
    r->samples = new (std::nothrow) float[r->sample_capacity];
    return r->samples != nullptr;
}

// The fmt chunk's body, `size` bytes of which `body` holds the first
// min(size, FMT_EXTENSIBLE_BYTES).
audio_status parse_fmt(audio_reader* r, const unsigned char* body, std::uint32_t size)
{
    std::uint16_t tag = le16_at(body);
    audio_format& format = r->info.format;
    format.channels = le16_at(body + 2);
    format.rate_hz = le32_at(body + 4);
    const std::uint16_t block_align = le16_at(body + 12);
    format.bits = le16_at(body + 14);
    // Keeps the tag as the file states it, 0xFFFE for the extensible form, while the local `tag`
    // goes on to become the subformat's.
    r->info.format_tag = tag;
    if (tag == TAG_EXTENSIBLE) {
        // `body` is filled only up to `size`, so the GUID at bytes 24 to 39 may be read only after
        // this check.
        if (size < FMT_EXTENSIBLE_BYTES) {
            return failure(audio_error::bad_fmt, size);
        }
        if (std::memcmp(body + 26, GUID_TAIL, sizeof GUID_TAIL) != 0) {
            return failure(audio_error::bad_subformat);
        }
        tag = le16_at(body + 24);
    }
    if (tag != TAG_PCM && tag != TAG_FLOAT) {
        return failure(audio_error::not_pcm, tag, tag_name(tag));
    }
    format.is_float = tag == TAG_FLOAT;
    std::uint32_t container_bytes = 0;
    // The container width comes from the block size: a block of 8 for 2 channels is 4 bytes a
    // sample, even when the bits say 24. If it does not divide evenly, 0 leaves the choice to
    // settle_format.
    if (format.channels != 0 && block_align % format.channels == 0) {
        container_bytes = block_align / format.channels;
    }
    return settle_format(&format, container_bytes, &r->kind);
}

bool is_unknown_size(std::uint32_t size)
{
    for (std::uint32_t unknown : UNKNOWN_SIZES) {
        if (size == unknown) {
            return true;
        }
    }
    return false;
}

// Sets `r` to read a data chunk of the stated `size` from its first byte.
void start_data(audio_reader* r, std::uint32_t size)
{
    // The bytes before the first sample: 12 + 8 + 16 + 8 = 44 for a file with a plain fmt chunk
    // followed by the data. `consumed` must therefore already stand at the first sample.
    r->info.header_bytes = r->consumed;
    // With an unknown size the data runs to the end of the source, and `remaining` and
    // `pad_after_data` are not looked at.
    r->bounded = !is_unknown_size(size);
    r->remaining = size;
    r->pad_after_data = (size & 1) != 0;
    r->info.data_bytes = r->bounded ? std::int64_t{size} : -1;
}

// Moves the descriptor of `r` to `offset` and empties the buffer.
bool seek_to(audio_reader* r, off_t offset)
{
    if (lseek(r->source.descriptor, offset, SEEK_SET) < 0) {
        return false;
    }
    // The buffered bytes belong to the old place, and the end may have been met on the way to the
    // fmt chunk. `consumed` is left to the caller, who knows how far the jump went.
    r->start = r->end = 0;
    r->source_ended = false;
    return true;
}

// A data chunk met before the fmt chunk, in a file that can go back to it.
struct early_data {
    bool seen = false;
    off_t offset = 0;           // of its first byte in the file
    std::uint32_t size = 0;     // as stated
    std::int64_t consumed = 0;  // the reader's count of bytes used at its first byte
};

// Walks the chunks until both fmt and data are known and leaves the reader at the first sample.
// Other chunks are skipped, among them the ds64 of an RF64 file, whose data size of 0xFFFFFFFF
// counts as unknown.
audio_status parse_wave_header(audio_reader* r)
{
    audio_status status = fill(r, 12);
    if (!audio_ok(status)) {
        return status;
    }
    const unsigned char* p = r->bytes + r->start;
    const std::size_t count = buffered(r);
    if (count == 0) {
        return failure(audio_error::empty);
    }
    if (const char* foreign = foreign_file(p, count)) {
        return failure(audio_error::compressed_file, 0, foreign);
    }
    // A short input is compared as far as it goes, so one that stops after "RI" is reported as
    // truncated rather than as not a WAVE file.
    const bool riff = std::memcmp(p, "RIFF", count < 4 ? count : 4) == 0
        || std::memcmp(p, "RF64", count < 4 ? count : 4) == 0;
    if (!riff || (count >= 12 && std::memcmp(p + 8, "WAVE", 4) != 0)) {
        return failure(audio_error::not_wave);
    }
    if (count < 12) {
        return failure(audio_error::truncated_header, static_cast<std::uint32_t>(count));
    }
    use(r, 12);

    bool have_fmt = false;
    early_data early;
    for (;;) {
        status = fill(r, 8);
        if (!audio_ok(status)) {
            return status;
        }
        if (buffered(r) < 8) {
            // A data chunk was passed but the input ended without a fmt chunk, so the missing fmt
            // is the better message than a truncated header.
            return early.seen ? failure(audio_error::no_fmt)
                              : failure(audio_error::truncated_header,
                                        static_cast<std::uint32_t>(r->consumed + buffered(r)));
        }
        const unsigned char* header = r->bytes + r->start;
        const std::uint32_t size = le32_at(header + 4);
        // Chunk bodies are padded to an even length: 5 bytes take up 6. The sum is in 64 bits
        // because 0xFFFFFFFF + 1 would wrap to 0 in 32.
        const std::uint64_t padded = std::uint64_t{size} + (size & 1);
        if (std::memcmp(header, "data", 4) == 0 && have_fmt) {
            use(r, 8);
            start_data(r, size);
            return {};
        }
        if (std::memcmp(header, "data", 4) == 0 && !early.seen) {
            // Note where the samples are, go on to the fmt chunk, and come
            // back: only a file can.
            const off_t here =
                r->source.descriptor >= 0 ? lseek(r->source.descriptor, 0, SEEK_CUR) : -1;
            // A pipe cannot seek, and without a size there is no telling where the chunk after the
            // data begins.
            if (here < 0 || is_unknown_size(size)) {
                return failure(audio_error::data_before_fmt);
            }
            early.seen = true;
            // The descriptor stands after the buffered bytes, so subtracting them gives the
            // chunk's header. With 65536 bytes read from the file's start and 12 used, 65536 -
            // 65524 + 8 = 20.
            early.offset = here - static_cast<off_t>(buffered(r)) + 8;
            early.size = size;
            // Kept apart from the offset, since the descriptor need not have been at the file's
            // start when the reader was opened.
            early.consumed = r->consumed + 8;
            // Seeking beyond the end of a file succeeds; the next fill then finds no bytes and the
            // loop ends with no_fmt.
            if (!seek_to(r, early.offset + static_cast<off_t>(padded))) {
                return read_failure(errno);
            }
            r->consumed += static_cast<std::int64_t>(8 + padded);
            continue;
        }
        if (std::memcmp(header, "fmt ", 4) == 0 && !have_fmt) {
            if (size < FMT_RECORD_BYTES) {
                return failure(audio_error::bad_fmt, size);
            }
            // A longer chunk is fine: the bytes after the first 40 are not looked at, and the skip
            // at the loop's end passes them.
            const std::size_t want = size < FMT_EXTENSIBLE_BYTES ? size : FMT_EXTENSIBLE_BYTES;
            status = fill(r, 8 + want);
            if (!audio_ok(status)) {
                return status;
            }
            if (buffered(r) < 8 + want) {
                return failure(audio_error::truncated_header,
                               static_cast<std::uint32_t>(r->consumed + buffered(r)));
            }
            unsigned char body[FMT_EXTENSIBLE_BYTES];
            std::memcpy(body, r->bytes + r->start + 8, want);
            status = parse_fmt(r, body, size);
            if (!audio_ok(status)) {
                return status;
            }
            have_fmt = true;
            // The samples were passed earlier, so go back to them. The count of used bytes must go
            // back as well before start_data records it as the header's length.
            if (early.seen) {
                if (!seek_to(r, early.offset)) {
                    return read_failure(errno);
                }
                r->consumed = early.consumed;
                start_data(r, early.size);
                return {};
            }
        }
        // Also reached after a fmt chunk, whose body was copied but not used, so header and body
        // are passed here in the same way as for an unknown chunk.
        use(r, 8);
        if (!skip(r, padded, &status)) {
            if (!audio_ok(status)) {
                return status;
            }
            return early.seen ? failure(audio_error::no_fmt)
                              : failure(audio_error::truncated_header,
                                        static_cast<std::uint32_t>(r->consumed));
        }
    }
}

// The converters: `count` frames of `channels` samples from `in` to `out`,
// each the mean of its frame.

template <std::size_t width, typename Decode>
void mix(const unsigned char* in, std::size_t count, std::uint32_t channels, float scale,
         float* out, Decode decode)
{
    // One and two channels get loops of their own, without the inner loop over channels; the value
    // is the same mean in every branch.
    if (channels == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = decode(in + i * width) * scale;
        }
    } else if (channels == 2) {
        // The mean's division is folded into the scale: 16-bit samples 16384 and 0 add up to
        // 16384, times 1/65536 gives 0.25.
        const float half = scale * 0.5f;
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = (decode(in + 2 * i * width) + decode(in + (2 * i + 1) * width)) * half;
        }
    } else {
        const float share = scale / static_cast<float>(channels);
        const std::size_t frame = width * channels;
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned char* p = in + i * frame;
            float sum = 0;
            for (std::uint32_t c = 0; c < channels; ++c) {
                sum += decode(p + c * width);
            }
            out[i] = sum * share;
        }
    }
}

// A float sample within full scale: a NaN as 0, anything beyond -1 .. 1
// (infinities too) as the nearest end, each counted in *clipped.
template <typename Float>
float within_full_scale(Float value, std::int64_t* clipped)
{
    // A NaN fails both comparisons and so falls through to be counted. Doing this per sample,
    // before the mix, keeps one bad channel from spoiling the frame's mean.
    if (value >= -1 && value <= 1) {
        return static_cast<float>(value);
    }
    ++*clipped;
    return std::isnan(value) ? 0.0f : value > 0 ? 1.0f : -1.0f;
}

// Converts `count` whole frames and keeps the clipping record. r->frames must not yet include this
// piece, as the position of the first clipped sample is worked out from it.
void convert(audio_reader* r, const unsigned char* in, std::size_t count, float* out)
{
    std::int64_t clipped = 0;
    const std::uint32_t channels = r->info.format.channels;
    switch (r->kind) {
    case sample_kind::u8:
        mix<1>(in, count, channels, 1.0f / 128, out,
               [](const unsigned char* p) { return static_cast<float>(int{p[0]} - 128); });
        break;
    case sample_kind::s16:
        mix<2>(in, count, channels, 1.0f / 32768, out, [](const unsigned char* p) {
            if constexpr (std::endian::native == std::endian::little) {
                std::int16_t value;
                std::memcpy(&value, p, sizeof value);
                return static_cast<float>(value);
            } else {
                return static_cast<float>(static_cast<std::int16_t>(le16_at(p)));
            }
        });
        break;
    case sample_kind::s24:
        mix<3>(in, count, channels, 1.0f / 8388608, out, [](const unsigned char* p) {
            // The three bytes go to the top of the word so that the shift back down copies the
            // sign: FF FF FF becomes 0xFFFFFF00, which is -256, and then -1.
            const std::uint32_t u = (std::uint32_t{p[0]} << 8) | (std::uint32_t{p[1]} << 16)
                | (std::uint32_t{p[2]} << 24);
            return static_cast<float>(static_cast<std::int32_t>(u) >> 8);
        });
        break;
    case sample_kind::s32:
        mix<4>(in, count, channels, 1.0f / 2147483648.0f, out, [](const unsigned char* p) {
            // A float holds 24 significant bits, so the lowest bits of large values are rounded;
            // 2147483647 comes out as exactly 1.
            return static_cast<float>(static_cast<std::int32_t>(le32_at(p)));
        });
        break;
    case sample_kind::f32:
        mix<4>(in, count, channels, 1.0f, out, [&clipped](const unsigned char* p) {
            return within_full_scale(std::bit_cast<float>(le32_at(p)), &clipped);
        });
        break;
    case sample_kind::f64:
        mix<8>(in, count, channels, 1.0f, out, [&clipped](const unsigned char* p) {
            const std::uint64_t u = le32_at(p) | (std::uint64_t{le32_at(p + 4)} << 32);
            return within_full_scale(std::bit_cast<double>(u), &clipped);
        });
        break;
    }
    // Runs for one piece at most, the first with a clipped sample, since r->clipped is above 0
    // from then on.
    if (clipped > 0 && r->clipped == 0) {
        // The frame of the first: found again, as the mix does not say.
        const std::size_t width = r->kind == sample_kind::f32 ? 4 : 8;
        const std::size_t samples = count * channels;
        for (std::size_t i = 0; i < samples; ++i) {
            const unsigned char* p = in + i * width;
            const double value = width == 4
                ? double{std::bit_cast<float>(le32_at(p))}
                : std::bit_cast<double>(le32_at(p) | (std::uint64_t{le32_at(p + 4)} << 32));
            // Written as a negation so that a NaN matches too, as it does in within_full_scale.
            if (!(value >= -1 && value <= 1)) {
                // `i` counts samples across channels: in stereo, sample 5 belongs to frame 2 of
                // the piece.
                r->first_clipped = r->frames + static_cast<std::int64_t>(i / channels);
                break;
            }
        }
    }
    r->clipped += clipped;
}

// True for four printable ASCII characters, space included, as in "fmt ". Zero bytes, such as
// digital silence, do not pass.
bool is_chunk_id(const unsigned char* p)
{
    for (int i = 0; i < 4; ++i) {
        if (p[i] < 0x20 || p[i] > 0x7E) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Writes at most `size` bytes including the terminator, cutting a longer message short, and
// returns `text` so the call can stand inside another. With size 0 nothing is written.
const char* audio_status_text(const audio_status& status, char* text, std::size_t size)
{
    if (size == 0) {
        return text;
    }
    switch (status.error) {
    case audio_error::none: std::snprintf(text, size, "no error"); break;
    case audio_error::read_failed:
        std::snprintf(text, size, "%s", std::strerror(status.system_error));
        break;
    case audio_error::empty: std::snprintf(text, size, "empty input: no WAVE header"); break;
    case audio_error::truncated_header:
        std::snprintf(text, size,
                      "truncated WAVE header: the input ends after %u bytes, "
                      "before the data chunk",
                      status.value);
        break;
    case audio_error::not_wave: std::snprintf(text, size, "not a RIFF/WAVE file"); break;
    case audio_error::compressed_file:
        std::snprintf(text, size, "%s, not a PCM WAVE file", status.name);
        break;
    case audio_error::not_pcm:
        if (status.name != nullptr) {
            std::snprintf(text, size, "the WAVE file holds %s audio (format tag 0x%04X), not PCM",
                          status.name, status.value);
        } else {
            std::snprintf(text, size,
                          "the WAVE file's format tag 0x%04X is neither PCM (1) nor IEEE float (3)",
                          status.value);
        }
        break;
    case audio_error::bad_subformat:
        std::snprintf(text, size, "the WAVE_FORMAT_EXTENSIBLE file has an unknown subformat GUID");
        break;
    case audio_error::bad_fmt:
        std::snprintf(text, size, "the WAVE file's fmt chunk is too short (%u bytes)",
                      status.value);
        break;
    case audio_error::data_before_fmt:
        std::snprintf(text, size, "the WAVE file's data chunk comes before its fmt chunk, which "
                                  "only a file can go back to");
        break;
    case audio_error::no_fmt:
        std::snprintf(text, size, "the WAVE file has no fmt chunk");
        break;
    case audio_error::zero_channels:
        std::snprintf(text, size, "the audio has no channels (0)");
        break;
    case audio_error::bad_bits:
        if (status.is_float) {
            std::snprintf(text, size, "%u-bit float samples are not supported (32 or 64 bits)",
                          status.value);
        } else {
            std::snprintf(text, size, "%u-bit samples are not supported (1 to 32 bits)",
                          status.value);
        }
        break;
    case audio_error::bad_rate:
        std::snprintf(text, size, "the rate %u Hz lies outside %u to %u Hz", status.value,
                      AUDIO_MIN_RATE_HZ, AUDIO_MAX_RATE_HZ);
        break;
    case audio_error::out_of_memory: std::snprintf(text, size, "out of memory"); break;
    }
    return text;
}

// True for the errors raised when the input was recognised as audio, or as WAVE, but its container
// or coding is not one this reader takes; damaged headers and failed reads give false.
bool audio_status_convertible(const audio_status& status)
{
    return status.error == audio_error::compressed_file || status.error == audio_error::not_pcm
        || status.error == audio_error::bad_subformat;
}

namespace {

// The end of opening a reader whose header reading gave `status`: its
// sample room, then *out; on a failure the reader goes and *out stays null.
audio_status finish_opening(audio_reader* r, audio_status status, audio_reader** out)
{
    // The status is tested first because frame_bytes, which make_room divides by, is settled only
    // when the header or format was accepted.
    if (audio_ok(status) && !make_room(r)) {
        status = failure(audio_error::out_of_memory);
    }
    if (!audio_ok(status)) {
        audio_reader_destroy(r);
        return status;
    }
    *out = r;
    return status;
}

}  // namespace

audio_status audio_reader_open_wave(const audio_source& source, audio_reader** out)
{
    *out = nullptr;
    audio_reader* r = new_reader(source);
    if (r == nullptr) {
        return failure(audio_error::out_of_memory);
    }
    audio_status status = parse_wave_header(r);
    return finish_opening(r, status, out);
}

audio_status audio_reader_open_raw(const audio_source& source, const audio_format& format,
                                   audio_reader** out)
{
    *out = nullptr;
    audio_reader* r = new_reader(source);
    if (r == nullptr) {
        return failure(audio_error::out_of_memory);
    }
    r->info.format = format;
    // With no block size to go by, 0 makes settle_format take the least whole bytes: 20-bit
    // samples are read as 3 bytes each. start_data is not called, so the data runs to the end of
    // the source.
    audio_status status = settle_format(&r->info.format, 0, &r->kind);
    return finish_opening(r, status, out);
}

// The reference points into the reader and ends with it.
const audio_info& audio_reader_info(const audio_reader* reader)
{
    return reader->info;
}

// Gives the next piece of at least one frame. A good status with *count 0 means the end, and later
// calls then give the same. The samples lie in the reader's own buffer and are overwritten by the
// next call.
audio_status audio_reader_next(audio_reader* r, const float** samples, std::size_t* count)
{
    *samples = r->samples;
    *count = 0;
    const std::size_t frame = r->info.format.frame_bytes;
    while (!r->finished) {
        std::size_t usable = buffered(r);
        // Bytes past the stated size may be buffered already but are not samples. With 10 bytes
        // remaining, 100 buffered and frames of 4, usable is 10: 2 frames go out and 2 bytes
        // remain.
        if (r->bounded && r->remaining < usable) {
            usable = static_cast<std::size_t>(r->remaining);
        }
        if (usable >= frame) {
            std::size_t frames = usable / frame;
            if (frames > r->sample_capacity) {
                frames = r->sample_capacity;
            }
            convert(r, r->bytes + r->start, frames, r->samples);
            use(r, frames * frame);
            if (r->bounded) {
                r->remaining -= frames * frame;
            }
            r->frames += static_cast<std::int64_t>(frames);
            *count = frames;
            return {};
        }
        if (r->bounded && r->remaining < frame) {
            // The stated data ends here: more samples follow only when the
            // next bytes begin no chunk.
            const std::size_t probe =
                static_cast<std::size_t>(r->remaining) + (r->pad_after_data ? 1 : 0);
            // Looks ahead without using anything: the leftover of a partial frame, the pad byte
            // after an odd size, and the 4 bytes where a chunk name would stand.
            audio_status status = fill(r, probe + 4);
            if (!audio_ok(status)) {
                return status;
            }
            // Too few bytes for a chunk name, or a name in place, end the data; a leftover partial
            // frame is dropped.
            if (buffered(r) < probe + 4 || is_chunk_id(r->bytes + r->start + probe)) {
                r->finished = true;
                break;
            }
            // The stated size was too small. `start` has not moved, so the probed bytes, the
            // leftover ones included, are read as samples up to the end of the source.
            r->bounded = false;
            continue;
        }
        // The source may end before the stated size is reached; the whole frames have been handed
        // out by then and a partial one is dropped.
        if (r->source_ended) {
            r->finished = true;
            break;
        }
        if (audio_status status = read_more(r); !audio_ok(status)) {
            return status;
        }
    }
    return {};
}

std::int64_t audio_reader_frames(const audio_reader* reader)
{
    return reader->frames;
}

std::int64_t audio_reader_clipped_samples(const audio_reader* reader)
{
    return reader->clipped;
}

// Counted from the first frame of the data, not of the latest piece; -1 while no sample was
// clipped. Integer formats never set it.
std::int64_t audio_reader_first_clipped_frame(const audio_reader* reader)
{
    return reader->first_clipped;
}

// Accepts null. Pointers from audio_reader_next and the reference from audio_reader_info are
// invalid afterwards; the source is not closed.
void audio_reader_destroy(audio_reader* reader)
{
    if (reader == nullptr) {
        return;
    }
    delete[] reader->bytes;
    delete[] reader->samples;
    delete reader;
}
