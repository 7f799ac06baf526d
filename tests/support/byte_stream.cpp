/*
 * The stream reads straight out of `bytes`, so the destructor closes it while that string still
 * exists.
 */
#include "support/byte_stream.h"

#include <utility>

byte_stream::byte_stream(std::string content)
    : bytes(std::move(content)),
      file(bytes.empty() ? std::tmpfile() : fmemopen(bytes.data(), bytes.size(), "rb"))
{
}

byte_stream::~byte_stream()
{
    if (file != nullptr) {
        std::fclose(file);
    }
}
