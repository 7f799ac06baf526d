#include "app/audio_pipeline.h"

#include "common/fatal.h"

morse_symbol* run_audio_pipeline(std::FILE*, bool, const run_settings&, wave_format*,
                                 std::int32_t*)
{
    fatal_error("audio input is not supported yet");
}
