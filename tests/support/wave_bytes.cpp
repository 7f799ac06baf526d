/*
 * Assembles WAVE files in memory, with put_le writing the numeric fields and samples byte by byte
 * so that the host's byte order does not matter.
 */
#include "support/wave_bytes.h"

namespace {

void put_le(std::string& out, std::uint32_t value, int bytes)
{
    // Lowest byte first: 0x1234 in two bytes gives 34 12, and higher bits are dropped.
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

}  // namespace

std::string le16(std::uint32_t value)
{
    std::string out;
    put_le(out, value, 2);
    return out;
}

std::string le32(std::uint32_t value)
{
    std::string out;
    put_le(out, value, 4);
    return out;
}

std::string wave_bytes(std::uint16_t format_tag, std::uint16_t channels, std::uint32_t rate,
                       std::uint16_t bits, const std::string& data)
{
    // Sample sizes round up to whole bytes: 12 bits in 2 channels gives 2 * 2 = 4.
    std::uint32_t block_align = channels * ((bits + 7u) / 8u);
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
    // the data heading make 36.
    put_le(out, static_cast<std::uint32_t>(36 + data.size()), 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, format_tag, 2);
    put_le(out, channels, 2);
    put_le(out, rate, 4);
    put_le(out, rate * block_align, 4);
    put_le(out, block_align, 2);
    put_le(out, bits, 2);
    out += "data";
    put_le(out, static_cast<std::uint32_t>(data.size()), 4);
    return out + data;
}

std::string pcm16_bytes(const std::vector<std::int16_t>& samples)
{
    std::string out;
    for (std::int16_t s : samples) {
        put_le(out, static_cast<std::uint16_t>(s), 2);
    }
    return out;
}
