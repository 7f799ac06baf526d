#include "listen/listener.h"

#include <new>

// Placeholder: accepts and validates its settings, hears nothing yet.

struct listener {
    std::int32_t rate_hz;
    listener_settings settings;
    std::int64_t fed;
};

const char* listener_status_text(listener_status status)
{
    switch (status) {
    case listener_status::ok: return "no error";
    case listener_status::bad_rate: return "the rate must lie between 4000 and 384000 Hz";
    case listener_status::bad_band: return "the band must lie between 0 Hz and half the rate";
    case listener_status::bad_tone: return "the tone must lie inside the band";
    case listener_status::out_of_memory: return "out of memory";
    }
    return "unknown error";
}

listener_status listener_create(std::int32_t rate_hz, const listener_settings& settings,
                                listener** out)
{
    *out = nullptr;
    if (rate_hz < LISTENER_MIN_RATE || rate_hz > LISTENER_MAX_RATE) return listener_status::bad_rate;
    auto* self = new (std::nothrow) listener{rate_hz, settings, 0};
    if (self == nullptr) return listener_status::out_of_memory;
    *out = self;
    return listener_status::ok;
}

void listener_feed(listener* self, const float*, std::size_t count)
{
    self->fed += static_cast<std::int64_t>(count);
}

void listener_flush(listener*) {}

std::size_t listener_take(listener*, listened_char*, std::size_t) { return 0; }

listener_state listener_observe(const listener* self)
{
    return {false, 0, 0, 0,
            static_cast<double>(self->settings.first_sample + self->fed) / self->rate_hz};
}

bool listener_heard_signal(const listener*) { return false; }

void listener_destroy(listener* self) { delete self; }
