#pragma once

#include <cstdio>
#include <string>

// A read-only stream over a copy of `content`, closed with the object: a
// memory stream, or an empty temporary file for no bytes, which fmemopen
// refuses.
struct byte_stream {
    explicit byte_stream(std::string content);
    ~byte_stream();
    byte_stream(const byte_stream&) = delete;
    byte_stream& operator=(const byte_stream&) = delete;

    std::string bytes;
    std::FILE* file;
};
