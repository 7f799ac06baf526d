/* Decodes a recording with the installed Vellotap library and prints the text.
 *
 *   decode_file FILE.wav               a PCM WAVE file
 *   decode_file FILE RATE CHANNELS BITS raw little-endian PCM
 *
 * Build it with CMake (see CMakeLists.txt here), or with pkg-config:
 *   cc decode_file.c $(pkg-config --cflags --libs vellotap) -o decode_file
 */
#include <stdio.h>
#include <stdlib.h>

#include <vellotap/vellotap.h>

/* The whole file in a malloc'd block, or NULL. */
static unsigned char* read_file(const char* path, size_t* size)
{
    FILE* file = fopen(path, "rb");
    unsigned char* bytes = NULL;
    size_t used = 0;
    size_t room = 0;
    if (file == NULL) {
        return NULL;
    }
    for (;;) {
        if (used == room) {
            unsigned char* grown = realloc(bytes, room > 0 ? 2 * room : 65536);
            if (grown == NULL) {
                free(bytes);
                fclose(file);
                return NULL;
            }
            bytes = grown;
            room = room > 0 ? 2 * room : 65536;
        }
        size_t got = fread(bytes + used, 1, room - used, file);
        used += got;
        if (got == 0) {
            break;
        }
    }
    fclose(file);
    *size = used;
    return bytes;
}

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 5) {
        fprintf(stderr, "usage: %s FILE.wav | %s FILE RATE CHANNELS BITS\n", argv[0], argv[0]);
        return 2;
    }
    size_t size = 0;
    unsigned char* bytes = read_file(argv[1], &size);
    if (bytes == NULL) {
        perror(argv[1]);
        return 1;
    }

    int error = VELLOTAP_OK;
    vellotap_decoder* decoder = vellotap_new(&error);
    if (decoder != NULL) {
        if (argc == 5) {
            error = vellotap_decode_pcm(decoder, bytes, size, (uint32_t)strtoul(argv[2], NULL, 10),
                                        (uint16_t)strtoul(argv[3], NULL, 10),
                                        (uint16_t)strtoul(argv[4], NULL, 10));
        } else {
            error = vellotap_decode_wave(decoder, bytes, size);
        }
    }
    free(bytes);
    if (error != VELLOTAP_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], vellotap_strerror(error));
        vellotap_delete(decoder);
        return 1;
    }
    printf("%s\n", vellotap_result(decoder, NULL));
    decoder = vellotap_delete(decoder);
    return 0;
}
