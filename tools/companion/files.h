#pragma once

#include <cstdint>
#include <cstdio>

// The input and output files of the project's tools, and the header of the
// WAVE files they write. A path that is null or "-" names a standard stream.
// Failures are printed on standard error as "PROGRAM: WHAT 'PATH': REASON",
// REASON being the system's text for errno.

// Whether `path` names a standard stream: null or "-".
bool is_standard_stream(const char* path);

// Prints "PROGRAM: WHAT 'PATH': REASON" on standard error, PATH written
// through quoted_text (companion/cli.h).
void report_system_error(const char* program, const char* what, const char* path);

// Opens `path` for reading untranslated bytes; a standard stream is standard
// input. Returns null after printing "PROGRAM: cannot open 'PATH': REASON",
// or, for a directory, which is closed again, "PROGRAM: DIRECTORY_WHAT 'PATH':
// Is a directory".
std::FILE* open_input(const char* program, const char* path, const char* directory_what);

// Whether writing `output_path` (a standard stream: standard output) would
// destroy what is being read from `input`: the same device and inode, and a
// regular file or a block device. False for a path that names no file yet,
// and for the same terminal, pipe or /dev/null on both sides.
bool output_is_input(std::FILE* input, const char* output_path);

// As output_is_input, for the input open as `input_descriptor`.
bool output_is_input(int input_descriptor, const char* output_path);

// Opens `path` for writing untranslated bytes; a standard stream is standard
// output. A regular file, or a name that is no file yet, is written under a
// temporary name in the same folder (".NAME.XXXXXX"), which finish_output
// renames to `path` only when every write went well, so that a failed write
// leaves neither a partial file nor a damaged earlier one; the temporary file
// is removed when the process exits or is ended by SIGINT, SIGTERM or SIGHUP
// before that. The file keeps the permissions of the one it replaces; a
// symbolic link keeps pointing where it did. Anything else (/dev/null, a FIFO,
// a terminal), a name under /dev or /proc (/dev/stdout), and a regular file
// where no temporary one can be made, is written in place. Ignores SIGXFSZ
// from then on (standard output included), so that a file size limit fails a
// write instead of ending the process. Only one output may be open at a time.
// Returns null after printing "PROGRAM: cannot create 'PATH': REASON".
std::FILE* create_output(const char* program, const char* path);

// Flushes `output`, opened by create_output for `path`, and closes it unless
// it is standard output; `written` says whether the writes before went well
// (errno then holds why not). When they and the flush and close did, renames
// a temporary file into place; otherwise removes it. Returns true on success,
// false after printing "PROGRAM: cannot write 'PATH': REASON" ("-" for
// standard output).
bool finish_output(const char* program, std::FILE* output, const char* path, bool written);

// Closes `output`, opened by create_output, unless it is standard output,
// without finishing it: a temporary file is removed, and the file it was to
// replace stays as it was. Prints nothing: for an output given up after
// another failure that has been reported.
void discard_output(std::FILE* output);

// The largest data chunk of a WAVE file the tools write: the decoder reads no
// larger, its size having to be a positive signed 32-bit number.
inline constexpr std::int64_t WAVE_DATA_LIMIT_BYTES = 2147483647;

// Writes the canonical 44-byte header of a PCM WAVE file of `channels`
// channels of `bits` bits (a multiple of 8) at rate_hz frames per second,
// whose data chunk holds data_bytes (0 to WAVE_DATA_LIMIT_BYTES). Returns
// false when a write fails.
bool write_pcm_wave_header(std::FILE* output, std::uint32_t rate_hz, std::uint16_t channels,
                           std::uint16_t bits, std::int64_t data_bytes);
