// spot_band: decodes a 16-bit PCM WAVE file of a band (a receiver's USB
// audio) with the multi-listener and prints the spots the spotter makes of
// it. A test and benchmark helper, not an installed program:
//
//   spot_band [--dial-khz F] [--tsv] [--start UTC_S] [--channels N] FILE.wav
//
// prints one cluster line per spot (with --tsv the TSV form, whose time
// field is the UTC of --start plus the input time), spotter N0CALL-#. Exit
// status 0, or 1 for a file it cannot read.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "listen/multi_listener.h"
#include "skimmer/spot_format.h"
#include "skimmer/spotter.h"

namespace {

unsigned le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned>(p[3]) << 24; }
unsigned le16(const unsigned char* p) { return p[0] | p[1] << 8; }

struct run {
    spotter* spots;
    double dial_khz;
    bool tsv;
    double start_utc_s;
};

void drain(multi_listener* m, const run& r)
{
    multi_listened items[256];
    std::size_t n;
    while ((n = multi_listener_take(m, items, 256)) > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            spotter_feed(r.spots, items[i].channel, r.dial_khz + items[i].item.pitch_hz / 1000.0, items[i].item);
        }
    }
    spotter_advance(r.spots, multi_listener_time_s(m));
    spot made[64];
    while ((n = spotter_take(r.spots, made, 64)) > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            std::string line = r.tsv ? spot_tsv_line(made[i], SPOT_SPOTTER_PLACEHOLDER, r.start_utc_s)
                                     : spot_cluster_line(made[i], SPOT_SPOTTER_PLACEHOLDER, r.start_utc_s);
            std::printf("%s\n", line.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    run r{nullptr, 14000, false, 0};
    multi_listener_settings settings;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tsv") == 0) r.tsv = true;
        else if (std::strcmp(argv[i], "--dial-khz") == 0 && i + 1 < argc) r.dial_khz = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--start") == 0 && i + 1 < argc) r.start_utc_s = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--channels") == 0 && i + 1 < argc) settings.max_channels = std::atoi(argv[++i]);
        else path = argv[i];
    }
    if (path == nullptr) {
        std::fputs("usage: spot_band [--dial-khz F] [--tsv] [--start UTC_S] [--channels N] FILE.wav\n", stderr);
        return 2;
    }
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::perror(path);
        return 1;
    }
    unsigned char header[12];
    if (std::fread(header, 1, 12, f) != 12 || std::memcmp(header, "RIFF", 4) != 0) {
        std::fputs("not a WAVE file\n", stderr);
        return 1;
    }
    unsigned channels = 0, rate = 0, bits = 0;
    unsigned char chunk[8];
    while (std::fread(chunk, 1, 8, f) == 8) {
        unsigned size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[40] = {};
            if (size > sizeof fmt || std::fread(fmt, 1, size, f) != size) return 1;
            channels = le16(fmt + 2);
            rate = le32(fmt + 4);
            bits = le16(fmt + 14);
            if (size & 1) std::fgetc(f);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            break;
        } else {
            std::fseek(f, (size + 1) & ~1U, SEEK_CUR);
        }
    }
    if (bits != 16 || channels == 0) {
        std::fputs("only 16-bit PCM\n", stderr);
        return 1;
    }
    settings.band_high_hz = rate / 2.0 - 100;
    multi_listener* m = nullptr;
    listener_status status = multi_listener_create(static_cast<std::int32_t>(rate), settings, &m);
    if (status != listener_status::ok) {
        std::fprintf(stderr, "%s\n", listener_status_text(status));
        return 1;
    }
    r.spots = spotter_create({});
    const std::size_t piece = 4096;
    std::vector<short> raw(piece * channels);
    std::vector<float> mono(piece);
    std::size_t got;
    while ((got = std::fread(raw.data(), 2 * channels, piece, f)) > 0) {
        for (std::size_t i = 0; i < got; ++i) {
            float sum = 0;
            for (unsigned c = 0; c < channels; ++c) sum += raw[i * channels + c];
            mono[i] = sum / (32768.0F * static_cast<float>(channels));
        }
        multi_listener_feed(m, mono.data(), got);
        drain(m, r);
    }
    multi_listener_flush(m);
    drain(m, r);
    spotter_flush(r.spots);
    drain(m, r);
    spotter_destroy(r.spots);
    multi_listener_destroy(m);
    std::fclose(f);
    return 0;
}
