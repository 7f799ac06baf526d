#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The low 16 and the 32 bits of `value`, little-endian.
std::string le16(std::uint32_t value);
std::string le32(std::uint32_t value);

// The bytes of a canonical 44-byte-header WAVE file around `data`, with the
// format fields as given (block align and byte rate derived from them).
std::string wave_bytes(std::uint16_t format_tag, std::uint16_t channels, std::uint32_t rate,
                       std::uint16_t bits, const std::string& data);

// 16-bit little-endian bytes of the samples.
std::string pcm16_bytes(const std::vector<std::int16_t>& samples);
