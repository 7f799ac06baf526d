// The audio path of the program, run as a process: header lines, checks,
// failures and the -w dump.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wave_bytes.h"

namespace {

const std::string BANNER =
    "\nVELLOTAP 0.1a\n"
    "Morse code decoder for PCM WAVE recordings and dot-dash text\n"
    "Copyright (c) 2026 the Vellotap developers\n"
    "Free software under the MIT license\n"
    "\n";

std::string header_lines(unsigned size, unsigned tag, unsigned channels, unsigned rate,
                         unsigned byte_rate, unsigned align, unsigned bits)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "  wave size      %u\n  format tag     %u\n  channels:      %u\n"
                  "  samples/sec:   %u\n  avg/bytes/sec: %u\n  block align:   %u\n"
                  "  bits:          %u\n",
                  size, tag, channels, rate, byte_rate, align, bits);
    return text;
}

struct failure_case {
    const char* what;
    std::vector<std::string> args;
    std::string err;  // after the banner
};

TEST(AudioCli, RejectsBrokenAndUnsupportedInput)
{
    temp_dir dir;
    const std::string four_samples = pcm16_bytes({1, -1, 2, -2});
    dir.write("text.wav", "hello world, this is not audio");
    dir.write("empty.wav", "");
    dir.write("float.wav", wave_bytes(3, 1, 8000, 32, four_samples));
    dir.write("mono0.wav", wave_bytes(1, 0, 8000, 16, four_samples));
    dir.write("bits12.wav", wave_bytes(1, 1, 8000, 12, four_samples));
    dir.write("bits4.wav", wave_bytes(1, 1, 8000, 4, four_samples));
    dir.write("rate0.wav", wave_bytes(1, 1, 0, 16, four_samples));
    dir.write("rate_high.wav", wave_bytes(1, 1, 2097152, 16, four_samples));
    dir.write("nodata.wav", wave_bytes(1, 1, 8000, 16, "").substr(0, 36));
    dir.write("zero.wav", wave_bytes(1, 1, 8000, 16, ""));
    dir.write("good.wav", wave_bytes(1, 1, 8000, 16, four_samples));
    dir.write(".txt", "... --- ...");

    const std::string corrupted = "\nError: corrupted WAVE file\n";
    const failure_case cases[] = {
        {"not a WAVE file", {"text.wav"},
         header_lines(4294967295u, 0, 0, 0, 0, 0, 0) + corrupted},
        {"an empty file", {"empty.wav"}, header_lines(4294967295u, 0, 0, 0, 0, 0, 0) + corrupted},
        {"no data chunk", {"nodata.wav"},
         header_lines(4294967295u, 1, 1, 8000, 16000, 2, 16) + corrupted},
        {"an empty data chunk", {"zero.wav"}, header_lines(0, 1, 1, 8000, 16000, 2, 16) + corrupted},
        {"a name that is only .txt is audio", {".txt"},
         header_lines(4294967295u, 0, 0, 0, 0, 0, 0) + corrupted},
        {"format tag 3", {"float.wav"},
         header_lines(8, 3, 1, 8000, 32000, 4, 32)
             + "\nError: only the classical PCM WAVE files are supported\n"},
        {"no channels", {"mono0.wav"},
         header_lines(8, 1, 0, 8000, 0, 0, 16) + "  samples:       4\n"
             + "\nError: the WAVE file doesn't have channels\n"},
        {"12 bits", {"bits12.wav"},
         header_lines(8, 1, 1, 8000, 16000, 2, 12)
             + "\nError: number of bits used in the WAVE file not supported\n"},
        {"4 bits", {"bits4.wav"},
         header_lines(8, 1, 1, 8000, 8000, 1, 4)
             + "\nError: number of bits used in the WAVE file not supported\n"},
        {"rate 0", {"rate0.wav"},
         header_lines(8, 1, 1, 0, 0, 2, 16)
             + "\nError: the sample rate of the WAVE file is not supported\n"},
        {"a rate the resampler cannot hold", {"rate_high.wav"},
         header_lines(8, 1, 1, 2097152, 4194304, 2, 16)
             + "\nError: the sample rate of the WAVE file is not supported\n"},
        {"raw: the header lines show the whole file", {"-r", "0", "1", "16", "text.wav"},
         header_lines(30, 1, 1, 0, 0, 0, 16)
             + "\nError: the sample rate of the WAVE file is not supported\n"},
        {"raw: an empty file", {"-r", "8000", "1", "16", "empty.wav"},
         header_lines(0, 1, 1, 8000, 0, 0, 16) + corrupted},
        {"raw: the numbers as atoi reads them", {"-r", "44100x", "+2", " 16", "empty.wav"},
         header_lines(0, 1, 2, 44100, 0, 0, 16) + corrupted},
        {"raw: a rate beyond 32 bits", {"-r", "4294967295", "1", "16", "good.wav"},
         header_lines(52, 1, 1, 4294967295u, 0, 0, 16)
             + "\nError: the sample rate of the WAVE file is not supported\n"},
        {"a dump over its own input", {"-w", "good.wav", "good.wav"},
         "\nError: the dump file would overwrite the input file\n"},
        {"a dump over its own input, by another name", {"-w", "./good.wav", "good.wav"},
         "\nError: the dump file would overwrite the input file\n"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        process_result r = run_vellotap(c.args, {}, dir.path);
        EXPECT_EQ(r.out, "- open " + c.args.back() + "\n");
        EXPECT_EQ(r.err, BANNER + c.err);
        EXPECT_EQ(r.exit_code, 1);
    }
    EXPECT_EQ(read_file(dir.file("good.wav")), wave_bytes(1, 1, 8000, 16, four_samples));
}

}  // namespace
