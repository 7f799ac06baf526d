#pragma once

#include <cstdio>

// The input and output files of the project's tools. A path that is null or
// "-" names a standard stream. Failures are printed on standard error as
// "PROGRAM: WHAT 'PATH': REASON", REASON being the system's text for errno.

// Whether `path` names a standard stream: null or "-".
bool is_standard_stream(const char* path);

// Prints "PROGRAM: WHAT 'PATH': REASON" on standard error.
void report_system_error(const char* program, const char* what, const char* path);

// Opens `path` for reading untranslated bytes; a standard stream is standard
// input. Returns null after printing "PROGRAM: cannot open 'PATH': REASON",
// or, for a directory, which is closed again, "PROGRAM: DIRECTORY_WHAT 'PATH':
// Is a directory".
std::FILE* open_input(const char* program, const char* path, const char* directory_what);

// Whether `output_path` names the file open as `input`, the same device and
// inode: writing it would destroy what is being read. False for a standard
// stream and for a path that names no file yet.
bool output_is_input(std::FILE* input, const char* output_path);

// Opens `path` for writing untranslated bytes; a standard stream is standard
// output. Returns null after printing "PROGRAM: cannot create 'PATH': REASON".
std::FILE* create_output(const char* program, const char* path);

// Flushes `output`, opened by create_output for `path`, and closes it unless
// it is standard output; `written` says whether the writes before went well.
// Returns true when they and the flush and close did, false after printing
// "PROGRAM: cannot write 'PATH': REASON" ("-" for standard output).
bool finish_output(const char* program, std::FILE* output, const char* path, bool written);
