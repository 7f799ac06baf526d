// Hostile and broken input, run as a process: whatever it is given, the
// program ends with a decode (exit 0) or one of its own errors (exit 1).
// Every input a fuzzer finds a fault with joins this table.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vellotap_output.h"
#include "support/wave_bytes.h"

namespace {

// One dot of 1000 Hz square tone at 8000 Hz, 400 samples, then as long a
// silence: it decodes to E.
std::string tone_samples()
{
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 800; ++i) {
        samples.push_back(i < 400 ? static_cast<std::int16_t>(i % 8 < 4 ? -20000 : 20000) : 0);
    }
    return pcm16_bytes(samples);
}

// A header whose fmt chunk holds `fmt_size` bytes (the record and zeros),
// padded to an even length, followed by the data chunk.
std::string with_fmt_size(std::uint32_t fmt_size, const std::string& data)
{
    std::string canonical = wave_bytes(1, 1, 8000, 16, data);
    std::string fmt = canonical.substr(20, 16) + std::string(fmt_size > 16 ? fmt_size - 16 : 0, '\0');
    fmt.resize(fmt_size);
    if (fmt_size % 2 == 1) {
        fmt.push_back('\0');
    }
    return "RIFF" + le32(0) + "WAVEfmt " + le32(fmt_size) + fmt + canonical.substr(36);
}

// The canonical header with a chunk of `size` bytes (and no body) before data.
std::string with_chunk_before_data(std::uint32_t size)
{
    std::string canonical = wave_bytes(1, 1, 8000, 16, tone_samples());
    return canonical.substr(0, 36) + "LIST" + le32(size) + canonical.substr(36);
}

std::string with_data_size(std::uint32_t size, const std::string& data)
{
    std::string bytes = wave_bytes(1, 1, 8000, 16, data);
    return bytes.substr(0, 40) + le32(size) + bytes.substr(44);
}

struct bad_case {
    std::string what;
    std::string file;      // the bytes of the input
    std::string name;      // the input's name
    std::vector<std::string> options;
    int exit_code;
    std::string ending;    // how standard error ends (exit 1) or the decoded text (exit 0)
    std::string shows = {};  // a line that standard error holds
};

const std::string CORRUPTED = "\nError: corrupted WAVE file\n";
const std::string WIDTH = "\nError: number of bits used in the WAVE file not supported\n";
const std::string RATE = "\nError: the sample rate of the WAVE file is not supported\n";

std::vector<bad_case> bad_cases()
{
    const std::string tone = tone_samples();
    const std::string good = wave_bytes(1, 1, 8000, 16, tone);
    const std::string slow = wave_bytes(1, 1, 1, 16, std::string(2 * 140000, '\0'));
    std::vector<bad_case> cases = {
        {"empty WAVE", "", "x.wav", {}, 1, CORRUPTED},
        {"empty raw", "", "x.raw", {"-r", "8000", "1", "16"}, 1, CORRUPTED},
        {"empty text", "", "x.txt", {}, 0, ""},
        {"text of only separators", "   ///\r\n", "x.txt", {}, 0, "   "},
        {"text of only bytes outside the notation", std::string("\0\xff\x80z", 4), "x.txt", {}, 0,
         "    "},
        {"a chunk of 2^31 - 1 bytes before data", with_chunk_before_data(0x7FFFFFFF), "x.wav", {}, 1,
         CORRUPTED},
        {"a chunk of 2^31 bytes before data", with_chunk_before_data(0x80000000u), "x.wav", {}, 1,
         CORRUPTED},
        {"a chunk of 2^32 - 1 bytes before data", with_chunk_before_data(0xFFFFFFFFu), "x.wav", {}, 1,
         CORRUPTED},
        {"a chunk of 2^32 - 2 bytes before data", with_chunk_before_data(0xFFFFFFFEu), "x.wav", {}, 1,
         CORRUPTED},
        {"data of 2^31 bytes", with_data_size(0x80000000u, tone), "x.wav", {}, 1, CORRUPTED,
         "  wave size      2147483648\n"},
        {"data of 2^32 - 1 bytes", with_data_size(0xFFFFFFFFu, tone), "x.wav", {}, 1, CORRUPTED,
         "  wave size      4294967295\n"},
        {"data far larger than the file", with_data_size(0x7FFFFFFF, tone), "x.wav", {}, 0, "E"},
        {"fmt chunk of 15 bytes", with_fmt_size(15, tone), "x.wav", {}, 0, "E"},
        {"fmt chunk of 17 bytes and its pad byte", with_fmt_size(17, tone), "x.wav", {}, 0, "E"},
        {"fmt chunk of 0 bytes: the record comes from what follows", with_fmt_size(0, tone),
         "x.wav", {}, 1, "\nError: only the classical PCM WAVE files are supported\n",
         "  format tag     24932\n"},
        {"rate 0", wave_bytes(1, 1, 0, 16, tone), "x.wav", {}, 1, RATE},
        // 6.4 million samples at 8000 Hz, of a tone as slow as the rate.
        {"rate 1", wave_bytes(1, 1, 1, 16, tone), "x.wav", {}, 0, "  "},
        {"rate 2^32 - 1", wave_bytes(1, 1, 0xFFFFFFFFu, 16, tone), "x.wav", {}, 1, RATE},
        {"raw rate 2^32 - 1", tone, "x.raw", {"-r", "-1", "1", "16"}, 1, RATE},
        {"0 channels", wave_bytes(1, 0, 8000, 16, tone), "x.wav", {}, 1,
         "\nError: the WAVE file doesn't have channels\n"},
        {"65535 channels", wave_bytes(1, 65535, 8000, 16, tone), "x.wav", {}, 0, ""},
        {"a directory as the input", "", "dir", {}, 1, "\nError: Is a directory\n"},
        {"a directory as the dump", good, "x.wav", {"-w", "dir"}, 1,
         "- dump dir\n\nError: Is a directory\n"},
        {"a dump that cannot be written whole", good, "x.wav", {"-w", "/dev/full"}, 0, "E"},
        // 140000 samples at 1 Hz are 1120 million at 8000 Hz: a dump of
        // 2^31 bytes and more, whose size the header cannot hold. Refused
        // before it is created; without -w the same file decodes.
        {"a dump of more than 2^31 - 1 bytes", slow, "x.wav", {"-w", "never.wav"}, 1,
         "  resampling to  8000hz\n\nError: the dump file would need 2239872000 bytes of "
         "samples, more than a WAVE file holds (2147483647)\n"},
    };
    // Every width from 0 to 64 bits; the bytes of the 16-bit tone still make
    // a dot at the other widths.
    for (int bits = 0; bits <= 64; ++bits) {
        bool supported = bits == 8 || bits == 16 || bits == 24 || bits == 32;
        cases.push_back({"width " + std::to_string(bits),
                         wave_bytes(1, 1, 8000, static_cast<std::uint16_t>(bits), tone), "x.wav", {},
                         supported ? 0 : 1, supported ? "E" : WIDTH});
    }
    // A header cut at every offset: corrupted up to the data chunk's size,
    // an empty recording from there on.
    for (std::size_t cut = 0; cut <= 44; ++cut) {
        cases.push_back({"header cut at " + std::to_string(cut), good.substr(0, cut), "x.wav", {},
                         cut < 44 ? 1 : 0, cut < 44 ? CORRUPTED : ""});
    }
    return cases;
}

TEST(BadInput, EndsWithADecodeOrItsOwnError)
{
    for (const bad_case& c : bad_cases()) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        std::filesystem::create_directory(dir.file("dir"));
        if (c.name != "dir") {
            dir.write(c.name, c.file);
        }
        std::vector<std::string> args = c.options;
        args.push_back(c.name);
        process_result r = run_vellotap(args, {}, dir.path);
        EXPECT_EQ(r.exit_code, c.exit_code);
        if (c.exit_code == 0) {
            EXPECT_EQ(r.out, decoded_output(c.name, c.ending));
        } else {
            EXPECT_EQ(r.out, "- open " + c.name + "\n");
            EXPECT_TRUE(r.err.ends_with(c.ending)) << r.err;
        }
        EXPECT_NE(r.err.find(c.shows), std::string::npos) << r.err;
        if (c.name != "dir") {
            EXPECT_EQ(read_file(dir.file(c.name)), c.file);  // the input is never written
        }
        EXPECT_FALSE(std::filesystem::exists(dir.file("never.wav")));
    }
}

// A decoded text that cannot be written is a failure: the system's reason on
// standard error, exit 1, and every line before it as always.
TEST(BadInput, StandardOutputThatCannotBeWrittenFails)
{
    temp_dir dir;
    dir.write("x.wav", wave_bytes(1, 1, 8000, 16, tone_samples()));
    dir.write("x.txt", ". ");
    for (const char* name : {"x.wav", "x.txt"}) {
        SCOPED_TRACE(name);
        process_result full = run_process(
            "/bin/sh", {"-c", "exec " + shell_words(VELLOTAP_PATH) + " " + name + " > /dev/full"}, {},
            dir.path);
        process_result piped = run_vellotap({name}, {}, dir.path);
        EXPECT_EQ(full.exit_code, 1);
        EXPECT_EQ(full.err, piped.err + "\nError: No space left on device\n");
        EXPECT_EQ(piped.exit_code, 0);
    }
}

}  // namespace

namespace {

// No input makes the program hold memory out of proportion to its size: a
// short file that claims 2 GiB of samples, and a recording at 1 Hz, whose
// 8000 Hz samples are 8000 times as many (here 80 million, 160 MB).
TEST(BadInput, MemoryStaysInProportionToTheInput)
{
    temp_dir dir;
    std::string slow;
    for (int i = 0; i < 10000; ++i) {
        slow += pcm16_bytes({static_cast<std::int16_t>(i % 8 < 4 ? -20000 : 20000)});
    }
    dir.write("slow.wav", wave_bytes(1, 1, 1, 16, slow));
    dir.write("claims.wav", with_data_size(0x7FFFFFFF, pcm16_bytes({1, 2, 3, 4})));
    // The peak the system reports for a child counts what this test program
    // held when it started it (a sanitizer build of it holds more than
    // 64 MB): the limit stands above what a short file takes.
    dir.write("short.wav", wave_bytes(1, 1, 8000, 16, pcm16_bytes({1, 2, 3, 4})));
    const long own_kb = run_vellotap({"short.wav"}, {}, dir.path).peak_rss_kb;
    for (const char* name : {"slow.wav", "claims.wav"}) {
        SCOPED_TRACE(name);
        process_result r = run_vellotap({name}, {}, dir.path);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_LT(r.peak_rss_kb, own_kb + 56 * 1024);
    }
}

}  // namespace
