// The WAVE header reader on arbitrary bytes; whatever it accepts, the writer
// must write back into a header that reads the same.

#include <cstdio>

#include "fuzz_support.h"
#include "io/wave_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* input = open_bytes(data, size);
    wave_format format{};
    std::int32_t data_size = read_wave_header(input, &format);
    std::fclose(input);
    // A negative size means that the reader refused the header, which leaves nothing to write
    // back.
    if (data_size < 0) {
        return 0;
    }

    std::FILE* copy = std::tmpfile();
    fuzz_check(write_wave_header(copy, &format, data_size, nullptr, 0) == 0, "header written");
    // Besides going back to the start, this is the repositioning that C requires between writing
    // to a stream and reading from it.
    std::rewind(copy);
    wave_format again{};
    fuzz_check(read_wave_header(copy, &again) == data_size, "data size read back");
    fuzz_check(again.format_tag == format.format_tag && again.channels == format.channels
                   && again.sample_rate == format.sample_rate
                   && again.avg_bytes_per_sec == format.avg_bytes_per_sec
                   && again.block_align == format.block_align
                   && again.bits_per_sample == format.bits_per_sample,
               "format read back");
    // 44 bytes are the 12 of the RIFF header, 8 + 16 of the fmt chunk and the 8 that open the data
    // chunk.
    fuzz_check(std::ftell(copy) == 44, "stream at the samples");
    std::fclose(copy);
    return 0;
}
