/* The Vellotap decoder as a library: Morse code keyed as an audio tone in PCM
 * samples, or written in dot-dash notation, decoded to text.
 *
 * A decoder (vellotap_decoder) is an opaque state made by vellotap_new and
 * freed by vellotap_delete. Each decode call replaces the decoder's result,
 * read with vellotap_result. Every call that can fail returns an error code,
 * VELLOTAP_OK (0) or one of enum vellotap_error; vellotap_strerror turns it
 * into text. Nothing prints and nothing ends the process: the lines the
 * vellotap program shows on standard error ("  bias adjust:   0", the -d
 * tables) go to an optional callback instead. There is no global state:
 * decoders are independent, and one decoder may be used by one thread at a
 * time.
 *
 * The results are vellotap's own, byte for byte: vellotap_decode_pcm gives
 * what `vellotap -r RATE CHANNELS BITS FILE` prints for the same bytes,
 * vellotap_decode_wave what `vellotap FILE.wav` prints, and
 * vellotap_decode_dotdash what `vellotap FILE.txt` prints.
 */
#ifndef VELLOTAP_VELLOTAP_H
#define VELLOTAP_VELLOTAP_H

#include <stddef.h>
#include <stdint.h>

#include "vellotap/vellotap_config.h"

#if defined(VELLOTAP_BUILDING_LIBRARY) && defined(__GNUC__)
#define VELLOTAP_API __attribute__((visibility("default")))
#else
#define VELLOTAP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum vellotap_error {
    VELLOTAP_OK = 0,
    VELLOTAP_ERR_NO_MEMORY = 1,       /* memory ran out */
    VELLOTAP_ERR_BAD_ARGUMENT = 2,    /* a null pointer or a size the call cannot take */
    VELLOTAP_ERR_BAD_RATE = 3,        /* decoder: a rate of 0, above 2097151 Hz, or too many
                                         outputs; listener: a rate outside 4000 .. 384000 Hz */
    VELLOTAP_ERR_BAD_CHANNELS = 4,    /* a channel count of 0 */
    VELLOTAP_ERR_BAD_WIDTH = 5,       /* a sample width other than 8, 16, 24 or 32 bits */
    VELLOTAP_ERR_NO_DATA = 6,         /* no sample data, or a WAVE file without fmt and data */
    VELLOTAP_ERR_NOT_PCM = 7,         /* a WAVE format tag other than 1 (integer PCM) */
    VELLOTAP_ERR_TOO_MANY_SYMBOLS = 8, /* dot-dash text of more than 2^31 - 1 symbols */
    VELLOTAP_ERR_SYSTEM = 9,          /* another refusal of the system */
    /* The listeners' settings, each refusal its own code: */
    VELLOTAP_ERR_BAD_BAND = 10,       /* the band's lower edge is negative, not a number, or
                                         at or above half the rate */
    VELLOTAP_ERR_BAD_TONE = 11,       /* the tone is negative, not a number, or outside the band */
    VELLOTAP_ERR_EMPTY_BAND = 12,     /* the band's upper edge is not above its lower edge */
    VELLOTAP_ERR_TONE_ABOVE_HALF_RATE = 13, /* the tone is at or above half the rate */
    VELLOTAP_ERR_BAD_FIRST_SAMPLE = 14, /* first_sample outside 0 .. VELLOTAP_MAX_FIRST_SAMPLE */
    VELLOTAP_ERR_BAD_MAX_CHANNELS = 15  /* max_channels outside 1 ..
                                           vellotap_multi_listener_max_channels() */
};

/* A sentence for an error code, lower case, no full stop ("the sample rate is
 * not supported", "the tone must lie below half the rate"); "unknown error"
 * for a code that is none. Static storage. */
VELLOTAP_API const char* vellotap_strerror(int error);

/* The library's version, as the programs print it ("0.1a"). */
VELLOTAP_API const char* vellotap_version(void);

typedef struct vellotap_decoder vellotap_decoder;

/* Told each diagnostic line, without its line end; `line` is also
 * NUL-terminated and valid only during the call. */
typedef void (*vellotap_line_callback)(void* user, const char* line, size_t length);

/* A new decoder with vellotap's defaults: DC bias adjust and normalisation
 * on, text output, no callback. Returns NULL and sets *error (when not NULL)
 * to VELLOTAP_ERR_NO_MEMORY if it cannot be made, else sets it to VELLOTAP_OK. */
VELLOTAP_API vellotap_decoder* vellotap_new(int* error);

/* Frees the decoder and its result; NULL is allowed. Returns NULL, so that
 * `d = vellotap_delete(d);` clears the pointer. */
VELLOTAP_API vellotap_decoder* vellotap_delete(vellotap_decoder* decoder);

/* Non-zero (the default): remove the DC bias and normalise the level before
 * resampling; 0: leave the samples as they are (vellotap -o). */
VELLOTAP_API int vellotap_set_optimize(vellotap_decoder* decoder, int optimize);

/* Non-zero: results in the dot-underscore notation ("... ___ ...", vellotap
 * -m) instead of text; 0 (the default): text. */
VELLOTAP_API int vellotap_set_notation(vellotap_decoder* decoder, int notation);

/* Sends the diagnostic lines to `callback` with `user` (NULL: drops them);
 * with `detector_tables` non-zero the keying detector's timing table and
 * symbol dump too (vellotap -d). */
VELLOTAP_API int vellotap_set_diagnostics(vellotap_decoder* decoder,
                                          vellotap_line_callback callback, void* user,
                                          int detector_tables);

/* Decodes `size_bytes` bytes of PCM samples: `channels` channels
 * interleaved, `bits` bits per sample (8 unsigned; 16, 24 or 32 signed),
 * little-endian, at `rate_hz` frames per second, as they stand in a WAVE
 * file's data chunk. A part of a sample at the end is ignored. At most
 * 2^31 - 1 bytes. */
VELLOTAP_API int vellotap_decode_pcm(vellotap_decoder* decoder, const void* bytes,
                                     size_t size_bytes, uint32_t rate_hz, uint16_t channels,
                                     uint16_t bits);

/* Decodes a whole PCM WAVE file held in memory (`size_bytes` bytes from its
 * "RIFF"): the fmt and data chunks in either order, other chunks passed over. */
VELLOTAP_API int vellotap_decode_wave(vellotap_decoder* decoder, const void* bytes,
                                      size_t size_bytes);

/* Decodes `length` bytes of dot-dash text, as vellotap reads a .txt file:
 * '.', 'O', 'o', '|' and 0xB7 are dots, '-' and '_' dashes, '/' a letter
 * gap, a space ends a letter, every other byte is a word gap. */
VELLOTAP_API int vellotap_decode_dotdash(vellotap_decoder* decoder, const char* text,
                                         size_t length);

/* The result of the last decode that succeeded (empty before the first, and
 * after a failure): NUL-terminated, with its length in *length when `length`
 * is not NULL. Owned by the decoder, valid until its next decode or delete.
 * NULL for a NULL decoder. */
VELLOTAP_API const char* vellotap_result(const vellotap_decoder* decoder, size_t* length);

#if VELLOTAP_HAVE_LISTENER
/* The streaming listener, for real signals (weak, fading, drifting,
 * hand-keyed): it finds a keyed tone by itself, follows its pitch and speed,
 * and hands back characters as they become certain. Feed it mono float
 * samples (full scale 1.0) in pieces of any size, take the items decoded so
 * far, flush at the end of the input and take the rest. */
typedef struct vellotap_listener vellotap_listener;

enum vellotap_listened_kind {
    VELLOTAP_LISTENED_CHARACTER = 0, /* text holds the character */
    VELLOTAP_LISTENED_WORD_GAP = 1,  /* a gap between words; text is "" */
    VELLOTAP_LISTENED_LINE_BREAK = 2 /* a long silence after text; text is "" */
};

/* One decoded item; times in seconds from the first sample fed. */
typedef struct vellotap_listened {
    int kind; /* enum vellotap_listened_kind */
    double start_s;
    double end_s;
    double pitch_hz;
    double wpm;
    double snr_db;
    char text[12]; /* UTF-8, NUL-terminated: "A", "<SK>", or "*" for no character */
} vellotap_listened;

/* What the listener hears now, for a display or a progress line. */
typedef struct vellotap_listener_state {
    int locked;      /* non-zero while a keyed signal is being followed */
    double pitch_hz; /* 0 when not locked */
    double wpm;
    double snr_db;
    double time_s;   /* audio time fed so far, from the start of the input */
} vellotap_listener_state;

/* The largest `first_sample` the listeners take: 2^44 samples (1.4 years of
 * input at 384000 Hz, 139 years at 4000 Hz). Up to it the items' times in
 * seconds keep a microsecond, and no count of samples can overflow however
 * long the input runs. */
#define VELLOTAP_MAX_FIRST_SAMPLE ((int64_t)1 << 44)

/* A listener for mono input, listening for the keyed signal nearest
 * `tone_hz` in the band `band_low_hz` .. `band_high_hz`, or the strongest.
 * Each argument's range, and the code given when it lies outside it:
 *   rate_hz       4000 .. 384000 (VELLOTAP_ERR_BAD_RATE);
 *   band_low_hz   from 0 to below rate_hz / 2 (VELLOTAP_ERR_BAD_BAND);
 *   band_high_hz  above band_low_hz (VELLOTAP_ERR_EMPTY_BAND); any value
 *                 above that (infinity too) is taken, and the search stops
 *                 below half the rate: at 0.47 times the listener's working
 *                 rate, the input rate halved while the half stays at or
 *                 above 9000 Hz (3760 Hz at 8000 Hz, 5640 Hz at 48000 Hz);
 *   tone_hz       0 for the strongest signal, else below rate_hz / 2
 *                 (VELLOTAP_ERR_TONE_ABOVE_HALF_RATE) and from band_low_hz
 *                 to band_high_hz (VELLOTAP_ERR_BAD_TONE);
 *   first_sample  0 .. VELLOTAP_MAX_FIRST_SAMPLE (VELLOTAP_ERR_BAD_FIRST_SAMPLE):
 *                 the index in the input of the first sample fed (0 from its
 *                 start), so that times count from the start of the input.
 * The arguments are checked in that order; the first refused gives the code.
 * Returns NULL and sets *error (when not NULL) on failure, else sets it to
 * VELLOTAP_OK. */
VELLOTAP_API vellotap_listener* vellotap_listener_new(int32_t rate_hz, double band_low_hz,
                                                      double band_high_hz, double tone_hz,
                                                      int64_t first_sample, int* error);

/* Frees the listener; NULL is allowed. Returns NULL. */
VELLOTAP_API vellotap_listener* vellotap_listener_delete(vellotap_listener* listener);

/* Feeds `count` mono samples, full scale 1.0, in pieces of any size: the
 * same samples give the same items however they are cut. */
VELLOTAP_API int vellotap_listener_feed(vellotap_listener* listener, const float* samples,
                                        size_t count);

/* Ends the input: decides whatever is still pending. */
VELLOTAP_API int vellotap_listener_flush(vellotap_listener* listener);

/* Moves up to `capacity` items, oldest first, into `out`; returns how many. */
VELLOTAP_API size_t vellotap_listener_take(vellotap_listener* listener, vellotap_listened* out,
                                           size_t capacity);

/* What the listener hears now; all zero for a NULL listener. */
VELLOTAP_API vellotap_listener_state vellotap_listener_observe(const vellotap_listener* listener);

/* Non-zero once a keyed signal has been found anywhere in the input so far. */
VELLOTAP_API int vellotap_listener_heard_signal(const vellotap_listener* listener);

/* The multi-listener: copies every keyed signal in a band at once. Each
 * signal found gets a channel of its own (a narrow band around its pitch and
 * a listener); a channel that stays silent for 10 s is closed, and new
 * signals are picked up as they start. Used like the listener. */
typedef struct vellotap_multi_listener vellotap_multi_listener;

/* One decoded item of one channel: `channel` counts 1, 2, 3, ... in the order
 * the channels opened; item.pitch_hz is the pitch in the input. */
typedef struct vellotap_multi_listened {
    uint32_t channel;
    double channel_hz; /* the pitch at which the channel opened */
    vellotap_listened item;
} vellotap_multi_listened;

/* A multi-listener for mono input at `rate_hz`, searching `band_low_hz` to
 * `band_high_hz` (cut to just below half the rate), with at most
 * `max_channels` open at once. `rate_hz`, the band and `first_sample` take
 * the ranges of vellotap_listener_new, and give the same codes; `max_channels` 1 .. vellotap_multi_listener_max_channels()
 * (VELLOTAP_ERR_BAD_MAX_CHANNELS), checked last. Returns NULL and sets
 * *error (when not NULL) on failure, else sets it to VELLOTAP_OK. */
VELLOTAP_API vellotap_multi_listener* vellotap_multi_listener_new(int32_t rate_hz,
                                                                  double band_low_hz,
                                                                  double band_high_hz,
                                                                  int32_t max_channels,
                                                                  int64_t first_sample, int* error);

/* Frees the multi-listener; NULL is allowed. Returns NULL. */
VELLOTAP_API vellotap_multi_listener* vellotap_multi_listener_delete(
    vellotap_multi_listener* listener);

/* The most channels a multi-listener may open at once, the upper limit of
 * vellotap_multi_listener_new's `max_channels`. */
VELLOTAP_API int32_t vellotap_multi_listener_max_channels(void);

/* Feeds `count` mono samples; VELLOTAP_ERR_NO_MEMORY when a new channel could
 * not be made (that signal is not copied; the others go on). */
VELLOTAP_API int vellotap_multi_listener_feed(vellotap_multi_listener* listener,
                                              const float* samples, size_t count);

/* Ends the input: every channel decides whatever is still pending. */
VELLOTAP_API int vellotap_multi_listener_flush(vellotap_multi_listener* listener);

/* Moves up to `capacity` items into `out`; returns how many. Each channel's
 * items come in time order; those of different channels need not. */
VELLOTAP_API size_t vellotap_multi_listener_take(vellotap_multi_listener* listener,
                                                 vellotap_multi_listened* out, size_t capacity);

/* Non-zero once any channel has decoded a character. */
VELLOTAP_API int vellotap_multi_listener_heard_signal(const vellotap_multi_listener* listener);
#endif

#ifdef __cplusplus
}
#endif

#endif
