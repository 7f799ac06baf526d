// spot_band: decodes a WAVE file of a band (a receiver's USB audio, any
// format the listener reads) with the multi-listener and prints the spots
// the spotter makes of it. A test and benchmark helper, not an installed
// program:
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

#include "io/audio_stream.h"
#include "listen/multi_listener.h"
#include "skimmer/spot_format.h"
#include "skimmer/spotter.h"

namespace {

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
    audio_source source;
    source.file = f;
    audio_reader* audio = nullptr;
    char message[256];
    const audio_status opened = audio_reader_open_wave(source, &audio);
    if (!audio_ok(opened)) {
        std::fprintf(stderr, "%s\n", audio_status_text(opened, message, sizeof message));
        return 1;
    }
    const double rate = audio_reader_info(audio).format.rate_hz;
    settings.band_high_hz = rate / 2.0 - 100;
    multi_listener* m = nullptr;
    listener_status status = multi_listener_create(static_cast<std::int32_t>(rate), settings, &m);
    if (status != listener_status::ok) {
        std::fprintf(stderr, "%s\n", listener_status_text(status));
        return 1;
    }
    r.spots = spotter_create({});
    const float* samples = nullptr;
    std::size_t got = 0;
    for (;;) {
        const audio_status read = audio_reader_next(audio, &samples, &got);
        if (got > 0) {
            multi_listener_feed(m, samples, got);
            drain(m, r);
        }
        if (!audio_ok(read)) std::fprintf(stderr, "%s\n", audio_status_text(read, message, sizeof message));
        if (got == 0) break;
    }
    multi_listener_flush(m);
    drain(m, r);
    spotter_flush(r.spots);
    drain(m, r);
    spotter_destroy(r.spots);
    multi_listener_destroy(m);
    audio_reader_destroy(audio);
    std::fclose(f);
    return 0;
}
