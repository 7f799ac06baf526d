/*
 * Builds the statuses for system errors and turns a status into text, reading system_errno only
 * for error_code::system.
 */
#include "common/status.h"

#include <cerrno>
#include <cstring>

status system_failure(int errno_value)
{
    return {error_code::system, errno_value};
}

status out_of_memory()
{
    // ENOMEM is given outright, not read from errno, which a cleanup call may have changed by now.
    return {error_code::system, ENOMEM};
}

const char* status_message(const status& error)
{
    switch (error.code) {
    case error_code::ok:
        return "no error";
    case error_code::system:
        // A later strerror call may overwrite this text.
        return std::strerror(error.system_errno);
    case error_code::too_many_symbols:
        return "the text file holds too many symbols";
    case error_code::corrupted_wave:
        return "corrupted WAVE file";
    case error_code::unsupported_format:
        return "only the classical PCM WAVE files are supported";
    case error_code::unsupported_rate:
        return "the sample rate of the WAVE file is not supported";
    case error_code::unsupported_width:
        return "number of bits used in the WAVE file not supported";
    case error_code::no_channels:
        return "the WAVE file doesn't have channels";
    case error_code::invalid_argument:
        return "invalid argument";
    }
    // Reached only by a value outside the enumerators, so the result is still not null.
    return "unknown error";
}
