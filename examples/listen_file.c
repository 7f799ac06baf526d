/* Copies Morse code from a 16-bit mono PCM WAVE file (44-byte header) or
 * standard input ("-") with the library's streaming listener, printing each
 * character as it is decided:   sox in.mp3 -b 16 -c 1 -t wav - | listen_file -
 * Build: cc listen_file.c $(pkg-config --cflags --libs vellotap) -o listen_file */
#include <stdio.h>
#include <string.h>

#include <vellotap/vellotap.h>

static void print_items(vellotap_listener* listener)
{
    vellotap_listened items[64];
    for (size_t count; (count = vellotap_listener_take(listener, items, 64)) > 0;)
        for (size_t i = 0; i < count; ++i)
            fputs(items[i].kind == VELLOTAP_LISTENED_CHARACTER ? items[i].text : " ", stdout);
    fflush(stdout);
}

int main(int argc, char** argv)
{
    if (argc != 2) return fprintf(stderr, "usage: %s FILE.wav|-\n", argv[0]), 2;
    FILE* in = strcmp(argv[1], "-") != 0 ? fopen(argv[1], "rb") : stdin;
    unsigned char h[44], bytes[8192];
    if (in == NULL) return perror(argv[1]), 1;
    if (fread(h, 1, 44, in) != 44 || memcmp(h + 36, "data", 4) != 0 || h[20] != 1 || h[22] != 1 || h[34] != 16)
        return fprintf(stderr, "%s: not a 16-bit mono PCM WAVE file\n", argv[1]), 1;
    int error = 0;
    int32_t rate = (int32_t)(h[24] | h[25] << 8 | h[26] << 16 | (uint32_t)h[27] << 24);
    vellotap_listener* listener = vellotap_listener_new(rate, 200, 3000, 0, 0, &error);
    if (listener == NULL) return fprintf(stderr, "%s: %s\n", argv[1], vellotap_strerror(error)), 1;
    float samples[4096];
    for (size_t got; (got = fread(bytes, 2, 4096, in)) > 0; print_items(listener)) {
        for (size_t i = 0; i < got; ++i) samples[i] = (int16_t)(bytes[2 * i] | bytes[2 * i + 1] << 8) / 32768.0f;
        vellotap_listener_feed(listener, samples, got);
    }
    vellotap_listener_flush(listener);
    print_items(listener);
    putchar('\n');
    vellotap_listener_delete(listener);
    return 0;
}
