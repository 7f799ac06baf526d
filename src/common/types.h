#pragma once

#include <cstdint>

// One byte per Morse symbol. A symbol stream is a heap array of these with a
// separate signed 32-bit count.
using morse_symbol = std::uint8_t;

enum : morse_symbol {
    SYM_DOT = 1,
    SYM_DASH = 2,
    SYM_ELEMENT_GAP = 3,  // between the elements of one character
    SYM_LETTER_GAP = 4,   // between characters
    SYM_WORD_GAP = 5,     // between words
};

// The WAVE format record, in the order of its fields in the file.
struct wave_format {
    std::uint16_t format_tag;         // 1 is integer PCM
    std::uint16_t channels;           // channels per frame, interleaved
    std::uint32_t sample_rate;        // frames per second
    std::uint32_t avg_bytes_per_sec;  // bytes of sample data per second
    std::uint16_t block_align;        // bytes per frame
    std::uint16_t bits_per_sample;    // stored bits of one sample of one channel
};
