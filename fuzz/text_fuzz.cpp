// The dot-dash text reader on arbitrary bytes, and the decoder in both modes
// over what it reads.

#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "io/dotlinespace.h"
#include "morse/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* input = open_bytes(data, size);
    std::int32_t count = 0;
    morse_symbol* symbols = nullptr;
    fuzz_check(read_dotlinespace(input, &symbols, &count).ok(), "any text is read");
    std::fclose(input);
    // No input byte may give more than one symbol, so the count is bounded by the size.
    fuzz_check(count >= 0 && static_cast<std::size_t>(count) <= size, "symbol count");
    fuzz_check((count == 0) == (symbols == nullptr), "no array for no symbols");
    // The same symbols are decoded twice, so they are freed only after the loop. With a count of 0
    // the decoder is handed a null array.
    for (bool notation : {false, true}) {
        std::size_t room = decoded_room_size(count, notation);
        char* text = static_cast<char*>(std::malloc(room));
        std::size_t length = decode_morse(symbols, count, text, notation);
        // This comes before strlen, which needs the terminator to stop inside the buffer.
        fuzz_check(length < room && text[length] == '\0', "decoded length");
        fuzz_check(std::strlen(text) == length, "no zero byte in the text");
        if (notation) {
            // strspn stops at the first character outside the set, so it reaches length only if
            // every character belongs to it.
            fuzz_check(std::strspn(text, "._ /") == length, "notation characters");
        }
        std::free(text);
    }
    std::free(symbols);
    return 0;
}
