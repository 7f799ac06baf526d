/* The C library's listener over raw 16-bit mono samples, for
 * bench/python_cost.py: converts and feeds them `piece` samples at a time,
 * takes the items after each piece, and prints the best time of `runs` runs
 * in seconds and the decoded characters.
 *
 *   listen_library_time FILE.raw RATE PIECE RUNS
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vellotap/vellotap.h>

/* Times a listener's whole life, from creation to deletion, on a clock that changes to the system
   date don't disturb. The file is read into memory first, so disk access and buffer allocation
   stay outside the measurement. The runs share the sample, float and item buffers, but each makes
   its own listener, so no decoding state carries over. */
static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s FILE.raw RATE PIECE RUNS\n", argv[0]);
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    if (file == NULL) {
        perror(argv[1]);
        return 1;
    }
    fseek(file, 0, SEEK_END);
    const long bytes = ftell(file);
    fseek(file, 0, SEEK_SET);
    /* Two bytes make a sample, so an odd last byte is dropped: 2001 bytes give 1000 samples. */
    const size_t count = (size_t)bytes / 2;
    int16_t* samples = malloc(count * sizeof *samples);
    const size_t piece = (size_t)atol(argv[3]);
    float* floats = malloc(piece * sizeof *floats);
    vellotap_listened* items = malloc(1024 * sizeof *items);
    if (samples == NULL || floats == NULL || items == NULL
        || fread(samples, 2, count, file) != count) {
        fprintf(stderr, "%s: cannot read\n", argv[1]);
        return 1;
    }
    fclose(file);
    const int runs = atoi(argv[4]);
    double best = 0;
    size_t characters = 0;
    for (int run = 0; run < runs; ++run) {
        int error = 0;
        const double start = now_s();
        /* After the rate come the band's edges in Hz, the tone and the first sample's number. */
        vellotap_listener* ear = vellotap_listener_new(atoi(argv[2]), 200, 3000, 0, 0, &error);
        if (ear == NULL) {
            fprintf(stderr, "%s\n", vellotap_strerror(error));
            return 1;
        }
        /* Restarted for each run, so the printed count is the last run's, not a sum. */
        characters = 0;
        for (size_t done = 0; done < count; done += piece) {
            /* The last piece may be short: 10000 samples in pieces of 4096 go as 4096, 4096 and
               1808. */
            const size_t n = count - done < piece ? count - done : piece;
            for (size_t i = 0; i < n; ++i) {
                /* Scales to -1 up to just under 1: -32768 becomes -1.0 and 16384 becomes 0.5. */
                floats[i] = (float)samples[done + i] * (1.0f / 32768);
            }
            vellotap_listener_feed(ear, floats, n);
            size_t got;
            while ((got = vellotap_listener_take(ear, items, 1024)) > 0) {
                for (size_t i = 0; i < got; ++i) {
                    /* The comparison adds 1 or 0, so items of other kinds are taken but not
                       counted. */
                    characters += items[i].kind == VELLOTAP_LISTENED_CHARACTER;
                }
            }
        }
        /* Flushing can settle the last items, hence the second round of taking. */
        vellotap_listener_flush(ear);
        size_t got;
        while ((got = vellotap_listener_take(ear, items, 1024)) > 0) {
            for (size_t i = 0; i < got; ++i) {
                characters += items[i].kind == VELLOTAP_LISTENED_CHARACTER;
            }
        }
        vellotap_listener_delete(ear);
        const double elapsed = now_s() - start;
        /* The first run must set the best time, since no elapsed time is below the initial 0. */
        if (run == 0 || elapsed < best) {
            best = elapsed;
        }
    }
    printf("%.4f %zu\n", best, characters);
    free(samples);
    free(floats);
    free(items);
    return 0;
}
