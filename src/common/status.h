#pragma once

#include <cstdint>

// What a stage of the decoder reports instead of ending the process. Only the
// program's layer (src/app) turns a failed status into a message and an exit.
enum class error_code : std::int32_t {
    ok = 0,
    system,              // the system refused (memory, a file); see status.system_errno
    too_many_symbols,    // a text input of more than 2^31 - 1 symbols
    corrupted_wave,      // no usable WAVE header or no sample data
    unsupported_format,  // a format tag other than 1 (integer PCM)
    unsupported_rate,    // a rate of 0, above 2097151 Hz, or too many outputs
    unsupported_width,   // a sample width other than 8, 16, 24 or 32 bits
    no_channels,         // a channel count of 0
    invalid_argument,    // a caller's argument outside what the call takes
};

// The outcome of a call: ok, or what failed. For error_code::system,
// system_errno holds the errno the failing call left (ENOMEM when memory ran
// out).
struct status {
    error_code code = error_code::ok;
    int system_errno = 0;

    bool ok() const { return code == error_code::ok; }
};

// A failed status of `code` (not error_code::system).
inline status failure(error_code code)
{
    return {code, 0};
}

// The status of a refused system call, from the errno it left.
status system_failure(int errno_value);

// The status of memory running out (error_code::system with ENOMEM).
status out_of_memory();

// The message of `error`, as the program prints it after "Error: ": for a
// system error the system's description of its errno (strerror), otherwise a
// fixed text ("corrupted WAVE file"). Never null.
const char* status_message(const status& error);
