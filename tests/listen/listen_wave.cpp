// listen_wave: decodes a 16-bit PCM WAVE file through the listener and prints
// the text (or with --tsv one line per item). A test and benchmark helper,
// not an installed program. --piece N feeds N samples at a time.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "listen/listener.h"

// Puts the bytes together lowest first, whatever the byte order of the machine: 40 1F 00 00 in hex
// gives 8000. The top byte is made unsigned before the shift, since as an int a value of 128 or
// more would run into the sign bit.
static unsigned le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned>(p[3]) << 24; }
static unsigned le16(const unsigned char* p) { return p[0] | p[1] << 8; }

// Takes items in batches until none are left, so it has to run after each feed and once more after
// the flush.
static void drain(listener* l, bool tsv)
{
    listened_char items[64];
    std::size_t n;
    while ((n = listener_take(l, items, 64)) > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            const listened_char& c = items[i];
            if (tsv) {
                // Gaps and line breaks are written as words here, so that every item keeps to one
                // line.
                const char* text = c.kind == listened_kind::character ? c.text
                                   : c.kind == listened_kind::word_gap ? "space" : "newline";
                std::printf("%.3f\t%.3f\t%.1f\t%.1f\t%.1f\t%s\n", c.start_s, c.end_s, c.pitch_hz, c.wpm, c.snr_db, text);
            } else if (c.kind == listened_kind::character) {
                std::fputs(c.text, stdout);
            } else if (c.kind == listened_kind::word_gap) {
                std::fputc(' ', stdout);
            } else {
                std::fputc('\n', stdout);
            }
        }
    }
}

int main(int argc, char** argv)
{
    bool tsv = false;
    std::size_t piece = 4096;
    listener_settings settings;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        // An option that lacks its value falls through to the last branch and is taken as the
        // path. Of several paths the last one counts.
        if (std::strcmp(argv[i], "--tsv") == 0) tsv = true;
        else if (std::strcmp(argv[i], "--piece") == 0 && i + 1 < argc) piece = std::strtoul(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--tone") == 0 && i + 1 < argc) settings.tone_hz = std::atof(argv[++i]);
        else path = argv[i];
    }
    // strtoul gives 0 for text that is no number, so this refuses that too. With a piece of 0 the
    // read loop would end at once.
    if (path == nullptr || piece == 0) {
        std::fputs("usage: listen_wave [--tsv] [--piece N] [--tone HZ] FILE.wav\n", stderr);
        return 2;
    }
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) { std::perror(path); return 1; }
    unsigned char header[12];
    if (std::fread(header, 1, 12, f) != 12 || std::memcmp(header, "RIFF", 4) != 0) { std::fputs("not a WAVE file\n", stderr); return 1; }
    unsigned channels = 0, rate = 0, bits = 0;
    unsigned char chunk[8];
    // Walks the chunks up to "data" and leaves the file at the first sample.
    while (std::fread(chunk, 1, 8, f) == 8) {
        unsigned size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[40] = {};
            // The size is checked before the read, so a longer chunk cannot overrun the buffer. A
            // shorter one leaves zeros in the remaining fields.
            if (size > sizeof fmt || std::fread(fmt, 1, size, f) != size) return 1;
            channels = le16(fmt + 2); rate = le32(fmt + 4); bits = le16(fmt + 14);
            if (size & 1) std::fgetc(f);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            break;
        } else {
            // Chunks are padded to an even length, so an odd size is rounded up: 5 skips 6 bytes,
            // and 6 skips 6.
            std::fseek(f, (size + 1) & ~1U, SEEK_CUR);
        }
    }
    // All three values start at 0, so a file without a "fmt " chunk ends here as well.
    if (bits != 16 || channels == 0) { std::fputs("only 16-bit PCM\n", stderr); return 1; }
    listener* l = nullptr;
    listener_status status = listener_create(static_cast<std::int32_t>(rate), settings, &l);
    if (status != listener_status::ok) { std::fprintf(stderr, "%s\n", listener_status_text(status)); return 1; }
    std::vector<short> raw(piece * channels);
    std::vector<float> mono(piece);
    std::size_t got;
    // The unit read is one frame, a sample for every channel, so got counts frames and an
    // incomplete last one is dropped.
    while ((got = std::fread(raw.data(), 2 * channels, piece, f)) > 0) {
        for (std::size_t i = 0; i < got; ++i) {
            float sum = 0;
            for (unsigned c = 0; c < channels; ++c) sum += raw[i * channels + c];
            // Averages the channels and scales to -1..1: stereo samples 16384 and 0 give 16384 /
            // 65536 = 0.25.
            mono[i] = sum / (32768.0F * static_cast<float>(channels));
        }
        listener_feed(l, mono.data(), got);
        drain(l, tsv);
    }
    // The flush brings out what the listener still holds at the end of the input, hence the second
    // drain.
    listener_flush(l);
    drain(l, tsv);
    if (!tsv) std::fputc('\n', stdout);
    bool heard = listener_heard_signal(l);
    listener_destroy(l);
    std::fclose(f);
    // The exit code tells a script the outcome: 0 for a signal heard, 3 for none, 1 for a file
    // that cannot be used, 2 for wrong usage.
    return heard ? 0 : 3;
}
