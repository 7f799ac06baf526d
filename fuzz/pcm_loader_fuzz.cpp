// The sample loader on arbitrary bytes, against reading one stored sample at
// a time through the value readers. Input: 2 bytes of width and 4 of data
// size, little-endian, then the stream.

#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "io/pcm_loader.h"
#include "io/wave_file.h"

namespace {

// The arguments and results of one loader call. It is value-initialised below, so samples starts
// null and count at 0.
struct load_call {
    std::FILE* stream;
    std::int32_t data_size;
    std::uint16_t bits;
    std::int16_t* samples;
    std::int32_t count;
};

// The loader's result as one read request per stored sample gives it.
std::int32_t reference_load(std::FILE* stream, std::int32_t data_size, std::uint16_t bits,
                            std::int16_t* out)
{
    // Only whole samples count: 7 bytes at 16 bits give 3, and the odd byte is left out. The width
    // must be at least 8, or the divisor is 0; the caller comes here only with 8, 16, 24 or 32.
    const std::int32_t total = data_size / (bits / 8);
    std::int32_t stored = 0;
    for (; stored < total; ++stored) {
        if (bits == 8) {
            std::uint8_t b;
            if (read_byte(stream, &b) != 0) break;
            // 8-bit samples are unsigned with silence at 128, so 0 becomes -32768, 128 becomes 0
            // and 255 becomes 32512.
            out[stored] = static_cast<std::int16_t>((b - 128) * 256);
        } else if (bits == 16) {
            std::uint16_t v;
            if (read_le16(stream, &v) != 0) break;
            out[stored] = static_cast<std::int16_t>(v);
        } else if (bits == 24) {
            std::int32_t v;
            if (read_le24(stream, &v) != 0) break;
            // Keeps the upper 16 of the 24 bits, so 0x123456 gives 0x1234. Whatever lies above bit
            // 23 is cut off by the cast.
            out[stored] = static_cast<std::int16_t>(static_cast<std::uint16_t>(v >> 8));
        } else {
            std::uint32_t v;
            if (read_le32(stream, &v) != 0) break;
            out[stored] = static_cast<std::int16_t>(static_cast<std::uint16_t>(v >> 16));
        }
    }
    return stored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 6) {
        return 0;
    }
    load_call call{};
    call.bits = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    std::uint32_t stated = 0;
    std::memcpy(&stated, data + 2, 4);  // host order is fine: any value will do
    // Clearing the top bit keeps the size from turning negative. It may still far exceed the
    // stream, which tests a load that runs out of bytes.
    call.data_size = static_cast<std::int32_t>(stated & 0x7FFFFFFF);
    if (call.data_size == 0) {
        return 0;  // the pipeline never passes 0
    }
    call.stream = open_bytes(data + 6, size - 6);
    const status outcome =
        load_pcm_samples(call.stream, call.data_size, call.bits, &call.samples, &call.count);
    const bool loaded = outcome.ok();
    fuzz_check(loaded || outcome.code == error_code::unsupported_width, "only the width fails");
    const bool supported = call.bits == 8 || call.bits == 16 || call.bits == 24 || call.bits == 32;
    fuzz_check(loaded == supported, "only unsupported widths fail");
    if (loaded) {
        const long position = std::ftell(call.stream);
        std::FILE* again = open_bytes(data + 6, size - 6);
        // Sized from the input and not from data_size, which can be close to 2 GiB. The stream
        // holds size - 6 bytes, so at 16 bits an input of 106 bytes yields at most 50 samples, and
        // there is room for 54.
        auto* expected = static_cast<std::int16_t*>(std::malloc((size / (call.bits / 8) + 1) * 2));
        std::int32_t count = reference_load(again, call.data_size, call.bits, expected);
        // The counts are compared first, because the memcmp below uses this length for both
        // buffers.
        fuzz_check(count == call.count, "sample count");
        fuzz_check(std::memcmp(expected, call.samples, static_cast<std::size_t>(count) * 2) == 0,
                   "samples");
        fuzz_check(std::ftell(again) == position, "bytes consumed");
        std::fclose(again);
        std::free(expected);
        std::free(call.samples);
    }
    std::fclose(call.stream);
    return 0;
}
