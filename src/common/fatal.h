#pragma once

// The process-wide flag set by -d; only the keying detector reads it.
extern bool debug_output;

// Writes "\nError: <message>\n" to standard error and ends the process with
// exit code 1.
[[noreturn]] void fatal_error(const char* message);

// Writes "\nError: <description of errno>\n" to standard error, the way
// perror("\nError") does, and ends the process with exit code 1. Used when
// opening a file or allocating memory fails.
[[noreturn]] void fatal_system_error();
