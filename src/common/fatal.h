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

// What the fatal exits call after their message, instead of ending the
// process: a fuzz harness points it at a handler that jumps back to the
// harness, so that an error is an ordinary outcome there. The handler must
// not return; if it does, the process ends with exit code 1 as usual. Null
// (the default) ends the process at once.
using fatal_exit_handler = void (*)();
void set_fatal_exit_handler(fatal_exit_handler handler);
