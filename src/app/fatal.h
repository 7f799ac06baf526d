#pragma once

#include <cstddef>

#include "common/diagnostics.h"
#include "common/status.h"

// The program's layer: how vellotap and its companions turn a stage's
// failure into their message and exit. The stages below src/app never end
// the process; these do.

// Writes "\nError: <message>\n" to standard error and ends the process with
// exit code 1.
[[noreturn]] void fatal_error(const char* message);

// Writes "\nError: <description of errno>\n" to standard error, the way
// perror("\nError") does, and ends the process with exit code 1. Used when
// opening a file or allocating memory fails.
[[noreturn]] void fatal_system_error();

// Nothing for a status that is ok; otherwise writes "\nError: " and its
// message (status_message) to standard error and ends the process with exit
// code 1.
void exit_on_failure(const status& outcome);

// malloc of `size_bytes` (at least one byte, so that a size of 0 is no
// failure) that ends the process through fatal_system_error when memory runs
// out. The caller frees the block.
void* checked_malloc(std::size_t size_bytes);

// realloc of `block` to `size_bytes` that ends the process through
// fatal_system_error when memory runs out.
void* checked_realloc(void* block, std::size_t size_bytes);

// The sink of the programs: every line the stages tell goes to standard
// error at once, with its line end, in one write; with `detector_tables`
// (-d) the keying detector's tables too.
diagnostics stderr_diagnostics(bool detector_tables);
