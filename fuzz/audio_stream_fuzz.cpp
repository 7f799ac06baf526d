// The streaming reader (io/audio_stream.h) over bytes as a WAVE or raw
// stream. The same bytes are read three ways: handed over whole, in random
// pieces with a read error now and then, and from a file that can seek. The
// pieces give the same header and samples as the whole, or, after an
// injected error, the samples before it; the file the same as the whole
// wherever both open. Every piece is in size, the frame count adds up and
// every error has a sentence that fits any buffer.
//
// Input: a byte of flags (1 raw, 2 inject a read error, 4 read from a file
// too), 8 bytes seeding the piece sizes; with an error, 4 bytes of its
// offset; with raw, 4 bytes of rate, 2 of channels, 1 of bits (bit 7: float);
// then the stream.

#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "fuzz_support.h"
#include "io/audio_stream.h"

namespace {

struct byte_source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    fuzz_random* pieces = nullptr;  // null: as much as asked
    std::size_t fail_at = SIZE_MAX;  // a read reaching this offset fails once
    bool failed = false;             // and it has
};

std::int64_t read_bytes(void* context, unsigned char* buffer, std::size_t capacity)
{
    auto* s = static_cast<byte_source*>(context);
    fuzz_check(capacity > 0, "the reader asks for at least a byte");
    if (s->at == s->fail_at) {
        s->fail_at = SIZE_MAX;
        s->failed = true;
        errno = EIO;
        return -1;
    }
    std::size_t n = std::min(capacity, s->size - s->at);
    if (s->pieces != nullptr && n > 0) n = std::min(n, s->pieces->piece(n));
    if (s->fail_at != SIZE_MAX && s->at < s->fail_at) n = std::min(n, s->fail_at - s->at);
    std::memcpy(buffer, s->data + s->at, n);
    s->at += n;
    return static_cast<std::int64_t>(n);
}

struct read_result {
    audio_status opened;
    audio_info info;
    std::vector<float> samples;
    audio_status last;  // the status that ended the reading
};

void check_text(const audio_status& status)
{
    char text[200];
    for (std::size_t size : {std::size_t{1}, std::size_t{9}, sizeof text}) {
        std::memset(text, 'x', sizeof text);
        audio_status_text(status, text, size);
        fuzz_check(std::memchr(text, '\0', size) != nullptr, "the sentence fits its buffer");
    }
    fuzz_check(text[0] != '\0', "every status has a sentence");
}

read_result read_all(const audio_source& source, bool raw, const audio_format& format)
{
    read_result result;
    audio_reader* reader = nullptr;
    result.opened = raw ? audio_reader_open_raw(source, format, &reader) : audio_reader_open_wave(source, &reader);
    check_text(result.opened);
    if (!audio_ok(result.opened)) {
        fuzz_check(reader == nullptr, "no reader after a failed opening");
        return result;
    }
    result.info = audio_reader_info(reader);
    fuzz_check(result.info.format.frame_bytes > 0 && result.info.format.channels > 0, "a frame has bytes");
    fuzz_check(result.info.format.rate_hz >= AUDIO_MIN_RATE_HZ && result.info.format.rate_hz <= AUDIO_MAX_RATE_HZ,
               "the rate is in range");
    for (;;) {
        const float* samples = nullptr;
        std::size_t count = 0;
        result.last = audio_reader_next(reader, &samples, &count);
        check_text(result.last);
        fuzz_check(count <= AUDIO_MAX_PIECE_SAMPLES, "a piece is at most its size");
        if (count == 0) break;
        fuzz_check(audio_ok(result.last), "samples come only with success");
        if (!result.info.format.is_float) {
            for (std::size_t i = 0; i < count; ++i)
                fuzz_check(samples[i] >= -1.0f && samples[i] <= 1.0f, "integer samples within full scale");
        }
        result.samples.insert(result.samples.end(), samples, samples + count);
    }
    fuzz_check(audio_reader_frames(reader) == static_cast<std::int64_t>(result.samples.size()),
               "the frame count adds up");
    audio_reader_destroy(reader);
    return result;
}

bool same_samples(const std::vector<float>& a, const std::vector<float>& b, std::size_t count)
{
    return a.size() >= count && b.size() >= count &&
           (count == 0 || std::memcmp(a.data(), b.data(), count * sizeof(float)) == 0);
}

bool same_info(const audio_info& a, const audio_info& b)
{
    return a.format.rate_hz == b.format.rate_hz && a.format.channels == b.format.channels &&
           a.format.bits == b.format.bits && a.format.is_float == b.format.is_float &&
           a.format.frame_bytes == b.format.frame_bytes && a.format_tag == b.format_tag &&
           a.header_bytes == b.header_bytes && a.data_bytes == b.data_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_bytes in{data, size};
    const std::uint8_t flags = in.byte();
    const bool raw = (flags & 1) != 0;
    fuzz_random pieces{in.u64()};
    std::size_t fail_at = SIZE_MAX;
    if ((flags & 2) != 0) fail_at = in.u32();
    audio_format format;
    if (raw) {
        format.rate_hz = in.u32();
        format.channels = in.byte() | static_cast<std::uint32_t>(in.byte()) << 8;
        const std::uint8_t bits = in.byte();
        format.bits = bits & 0x7F;
        format.is_float = (bits & 0x80) != 0;
    }
    const std::uint8_t* stream = in.rest();
    const std::size_t stream_size = in.rest_size();
    if (fail_at != SIZE_MAX) fail_at %= stream_size + 1;

    byte_source whole_bytes{stream, stream_size};
    audio_source whole_source;
    whole_source.read = read_bytes;
    whole_source.context = &whole_bytes;
    const read_result whole = read_all(whole_source, raw, format);
    fuzz_check(audio_ok(whole.last), "no read error where none is made");

    byte_source piece_bytes{stream, stream_size, 0, &pieces, fail_at};
    audio_source piece_source;
    piece_source.read = read_bytes;
    piece_source.context = &piece_bytes;
    const read_result cut = read_all(piece_source, raw, format);
    const bool failed = cut.opened.error == audio_error::read_failed || cut.last.error == audio_error::read_failed;
    fuzz_check(failed == piece_bytes.failed, "a read error is reported, and only one");
    if (failed) {
        const int error = cut.opened.error == audio_error::read_failed ? cut.opened.system_error : cut.last.system_error;
        fuzz_check(error == EIO, "a read error keeps its errno");
        if (audio_ok(cut.opened)) {
            fuzz_check(audio_ok(whole.opened) && same_info(cut.info, whole.info), "the same header before an error");
            fuzz_check(same_samples(cut.samples, whole.samples, cut.samples.size()),
                       "the samples before an error are those of the whole");
        }
    } else {
        fuzz_check(cut.opened.error == whole.opened.error, "pieces open as the whole does");
        if (audio_ok(whole.opened)) {
            fuzz_check(same_info(cut.info, whole.info), "pieces give the same header");
            fuzz_check(cut.samples.size() == whole.samples.size() &&
                           same_samples(cut.samples, whole.samples, whole.samples.size()),
                       "pieces give the same samples");
        }
    }

    if ((flags & 4) != 0) {
        std::FILE* file = open_bytes(stream, stream_size);
        for (const bool by_descriptor : {false, true}) {
            std::fseek(file, 0, SEEK_SET);
            audio_source file_source;
            if (by_descriptor) {
                file_source.descriptor = fileno(file);
            } else {
                file_source.file = file;
            }
            const read_result seekable = read_all(file_source, raw, format);
            fuzz_check(audio_ok(seekable.last), "a file reads without error");
            if (audio_ok(whole.opened)) {
                fuzz_check(audio_ok(seekable.opened) && same_info(seekable.info, whole.info) &&
                               seekable.samples.size() == whole.samples.size() &&
                               same_samples(seekable.samples, whole.samples, whole.samples.size()),
                           "a file gives what the stream gives");
            }
            if (by_descriptor) break;
            lseek(fileno(file), 0, SEEK_SET);
        }
        std::fclose(file);
    }
    return 0;
}
