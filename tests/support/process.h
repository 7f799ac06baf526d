#pragma once

#include <string>
#include <vector>

// What a child process left behind.
struct process_result {
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error, byte for byte
    int exit_code = -1;  // -1 when the process did not exit normally
    long peak_rss_kb = 0;  // the most memory it held, in KiB
};

// How standard input of the child is fed.
struct process_input {
    enum class kind { null_device, file, pipe } from = kind::null_device;
    std::string value;  // the file to redirect, or the bytes to write into the pipe
};

// Runs `program` with `args` (argv[1] on) in `cwd` (or the current directory
// when empty), collects both output streams and waits for it to end. A child
// still running after VELLOTAP_TEST_CHILD_TIMEOUT seconds (600 unless set) is
// killed: exit_code -1, and a "[killed after N s]" line on `err`.
process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const process_input& input = {}, const std::string& cwd = {});

// How a /bin/sh command line runs `program`: its path quoted, after the
// emulator's words in a build for another processor (which run_process adds
// by itself to any program outside /bin and /usr).
std::string shell_words(const std::string& program);

// run_process on the vellotap binary of this build.
process_result run_vellotap(const std::vector<std::string>& args, const process_input& input = {},
                            const std::string& cwd = {});

// `value` as an argument of a program: as an output stream writes it, %g-like
// with six significant digits.
std::string number_arg(double value);
