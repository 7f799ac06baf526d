// The Python module vellotap._vellotap: the C library of
// include/vellotap/vellotap.h as Python objects. It holds only what has to be
// native: the decoders and listeners, the conversion of sample arrays to the
// listener's float samples, and the items as numpy records. The Python
// package vellotap (python/vellotap/__init__.py) builds the public names on
// it: Item, the keyword arguments, the file reader, text().
//
// Every call that decodes releases the GIL. Each object holds a mutex, so that
// two threads feeding the same listener wait for each other instead of racing
// (the library lets one thread use an object at a time).
//
// Errors: a library error code raises vellotap.Error(message) with .code,
// the message being the library's own (vellotap_strerror), whatever the code;
// arrays of a type or shape no call takes raise TypeError or ValueError.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "vellotap/vellotap.h"

namespace py = pybind11;

namespace {

// A library error code, turned into vellotap.Error where it reaches Python.
struct library_failure {
    int code;
};

void check(int code)
{
    if (code != VELLOTAP_OK) {
        throw library_failure{code};
    }
}

// The listeners take their rate as a 32-bit count: a larger one is a rate
// out of range, as the library would say of it.
std::int32_t rate_argument(long long rate_hz)
{
    if (rate_hz < std::numeric_limits<std::int32_t>::min()
        || rate_hz > std::numeric_limits<std::int32_t>::max()) {
        throw library_failure{VELLOTAP_ERR_BAD_RATE};
    }
    return static_cast<std::int32_t>(rate_hz);
}

// Samples converted at a time.
constexpr std::size_t CONVERT_SAMPLES = 65536;

enum class sample_type { f32, f64, s16 };

// `value`, or 0 when it is not a number or infinite: a test of its exponent
// bits, which the compiler vectorises (with std::isfinite the conversion of
// float32 input cost 7 % of the listener's time, bench/python_cost.py).
inline float finite_or_zero(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7F800000u) != 0x7F800000u ? value : 0.0f;
}

// Feeds a 1-D array of float32, float64 or int16 samples to `feed` in float
// pieces, the GIL released. int16 samples are scaled by 1/32768, as the
// listener's file reader scales 16-bit PCM; a float sample that is not a
// number, infinite (or, from float64, beyond float's range) counts as 0, as
// the reader counts it: one such sample fed to the listener would spoil
// every later item.
template <typename Feed>
void feed_array(const py::array& samples, Feed feed)
{
    if (samples.ndim() != 1) {
        throw py::value_error("samples must be a 1-D array of mono samples, not "
                              + std::to_string(samples.ndim()) + "-D");
    }
    const py::dtype type = samples.dtype();
    sample_type kind = sample_type::f32;
    if (type.is(py::dtype::of<float>())) {
        kind = sample_type::f32;
    } else if (type.is(py::dtype::of<double>())) {
        kind = sample_type::f64;
    } else if (type.is(py::dtype::of<std::int16_t>())) {
        kind = sample_type::s16;
    } else {
        throw py::type_error("samples must be float32, float64 or int16, not "
                             + py::str(static_cast<py::object>(type)).cast<std::string>());
    }
    const py::array contiguous = py::array::ensure(samples, py::array::c_style);
    const void* data = contiguous.data();
    const auto count = static_cast<std::size_t>(contiguous.size());
    py::gil_scoped_release unlocked;
    std::vector<float> piece(count < CONVERT_SAMPLES ? count : CONVERT_SAMPLES);
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = count - done < piece.size() ? count - done : piece.size();
        switch (kind) {
        case sample_type::f32: {
            const auto* in = static_cast<const float*>(data) + done;
            for (std::size_t i = 0; i < n; ++i) {
                piece[i] = finite_or_zero(in[i]);
            }
            break;
        }
        case sample_type::f64: {
            const auto* in = static_cast<const double*>(data) + done;
            for (std::size_t i = 0; i < n; ++i) {
                const bool fits = std::isfinite(in[i])
                    && std::fabs(in[i]) <= std::numeric_limits<float>::max();
                piece[i] = fits ? static_cast<float>(in[i]) : 0.0f;
            }
            break;
        }
        case sample_type::s16: {
            const auto* in = static_cast<const std::int16_t*>(data) + done;
            for (std::size_t i = 0; i < n; ++i) {
                piece[i] = static_cast<float>(in[i]) * (1.0f / 32768);
            }
            break;
        }
        }
        feed(piece.data(), n);
        done += n;
    }
}

// The items taken, as a byte string of vellotap_listened (or
// vellotap_multi_listened) records, which the Python side views through the
// layout that item_layout() gives.
template <typename Record, typename Take>
py::bytes take_all(Take take)
{
    std::vector<Record> items;
    {
        py::gil_scoped_release unlocked;
        Record batch[256];
        for (;;) {
            const std::size_t got = take(batch, sizeof batch / sizeof batch[0]);
            items.insert(items.end(), batch, batch + got);
            if (got < sizeof batch / sizeof batch[0]) {
                break;
            }
        }
    }
    return py::bytes(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(Record));
}

// Takes `mutex`, waiting for another thread's call on the same object with
// the GIL released.
std::unique_lock<std::mutex> lock_waiting(std::mutex& mutex)
{
    std::unique_lock<std::mutex> held(mutex, std::try_to_lock);
    if (!held.owns_lock()) {
        py::gil_scoped_release unlocked;
        held.lock();
    }
    return held;
}

// The listener, or a Python error when it was closed.
template <typename listener_type> listener_type* still_open(listener_type* listener)
{
    if (listener == nullptr) {
        throw py::value_error("the listener is closed");
    }
    return listener;
}

class listener_object {
public:
    listener_object(long long rate_hz, double band_low_hz, double band_high_hz, double tone_hz,
                    long long first_sample)
    {
        int error = VELLOTAP_OK;
        listener_ = vellotap_listener_new(rate_argument(rate_hz), band_low_hz, band_high_hz,
                                          tone_hz, first_sample, &error);
        check(error);
    }
    ~listener_object() { vellotap_listener_delete(listener_); }
    listener_object(const listener_object&) = delete;
    listener_object& operator=(const listener_object&) = delete;

    py::bytes feed(const py::array& samples)
    {
        std::unique_lock<std::mutex> held = lock();
        feed_array(samples, [this](const float* data, std::size_t count) {
            check(vellotap_listener_feed(open(), data, count));
        });
        return take();
    }

    py::bytes flush()
    {
        std::unique_lock<std::mutex> held = lock();
        {
            py::gil_scoped_release unlocked;
            check(vellotap_listener_flush(open()));
        }
        return take();
    }

    py::tuple observe()
    {
        std::unique_lock<std::mutex> held = lock();
        const vellotap_listener_state state = vellotap_listener_observe(open());
        return py::make_tuple(state.locked != 0, state.pitch_hz, state.wpm, state.snr_db,
                              state.time_s);
    }

    bool heard_signal()
    {
        std::unique_lock<std::mutex> held = lock();
        return vellotap_listener_heard_signal(open()) != 0;
    }

    void close()
    {
        std::unique_lock<std::mutex> held = lock();
        listener_ = vellotap_listener_delete(listener_);
    }

private:
    std::unique_lock<std::mutex> lock() { return lock_waiting(mutex_); }
    vellotap_listener* open() { return still_open(listener_); }

    py::bytes take()
    {
        vellotap_listener* listener = open();
        return take_all<vellotap_listened>([listener](vellotap_listened* out, std::size_t room) {
            return vellotap_listener_take(listener, out, room);
        });
    }

    std::mutex mutex_;
    vellotap_listener* listener_ = nullptr;
};

class multi_listener_object {
public:
    multi_listener_object(long long rate_hz, double band_low_hz, double band_high_hz,
                          int max_channels, long long first_sample)
    {
        int error = VELLOTAP_OK;
        listener_ = vellotap_multi_listener_new(rate_argument(rate_hz), band_low_hz,
                                                band_high_hz, max_channels, first_sample, &error);
        check(error);
    }
    ~multi_listener_object() { vellotap_multi_listener_delete(listener_); }
    multi_listener_object(const multi_listener_object&) = delete;
    multi_listener_object& operator=(const multi_listener_object&) = delete;

    py::bytes feed(const py::array& samples)
    {
        std::unique_lock<std::mutex> held = lock();
        feed_array(samples, [this](const float* data, std::size_t count) {
            check(vellotap_multi_listener_feed(open(), data, count));
        });
        return take();
    }

    py::bytes flush()
    {
        std::unique_lock<std::mutex> held = lock();
        {
            py::gil_scoped_release unlocked;
            check(vellotap_multi_listener_flush(open()));
        }
        return take();
    }

    bool heard_signal()
    {
        std::unique_lock<std::mutex> held = lock();
        return vellotap_multi_listener_heard_signal(open()) != 0;
    }

    void close()
    {
        std::unique_lock<std::mutex> held = lock();
        listener_ = vellotap_multi_listener_delete(listener_);
    }

private:
    std::unique_lock<std::mutex> lock() { return lock_waiting(mutex_); }
    vellotap_multi_listener* open() { return still_open(listener_); }

    py::bytes take()
    {
        vellotap_multi_listener* listener = open();
        return take_all<vellotap_multi_listened>(
            [listener](vellotap_multi_listened* out, std::size_t room) {
                return vellotap_multi_listener_take(listener, out, room);
            });
    }

    std::mutex mutex_;
    vellotap_multi_listener* listener_ = nullptr;
};

// A decoder made for one call, with its settings.
class decoder_call {
public:
    decoder_call(bool optimize, bool notation)
    {
        int error = VELLOTAP_OK;
        decoder_ = vellotap_new(&error);
        check(error);
        check(vellotap_set_optimize(decoder_, optimize ? 1 : 0));
        check(vellotap_set_notation(decoder_, notation ? 1 : 0));
    }
    ~decoder_call() { vellotap_delete(decoder_); }
    decoder_call(const decoder_call&) = delete;
    decoder_call& operator=(const decoder_call&) = delete;

    vellotap_decoder* get() { return decoder_; }

    py::str result()
    {
        std::size_t length = 0;
        const char* text = vellotap_result(decoder_, &length);
        // The text is single bytes as the decoder writes them; latin-1 keeps
        // each byte as one character, whatever it is.
        return py::reinterpret_steal<py::str>(
            PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(length), nullptr));
    }

private:
    vellotap_decoder* decoder_ = nullptr;
};

py::str decode_pcm(const py::buffer& data, long long rate_hz, int channels, int bits,
                   bool optimize, bool notation)
{
    const py::buffer_info view = data.request();
    if (rate_hz < 0 || rate_hz > std::numeric_limits<std::uint32_t>::max()) {
        throw library_failure{VELLOTAP_ERR_BAD_RATE};
    }
    if (channels < 0 || channels > 65535) {
        throw library_failure{VELLOTAP_ERR_BAD_CHANNELS};
    }
    if (bits < 0 || bits > 65535) {
        throw library_failure{VELLOTAP_ERR_BAD_WIDTH};
    }
    decoder_call decoder(optimize, notation);
    const auto size = static_cast<std::size_t>(view.size * view.itemsize);
    int error = VELLOTAP_OK;
    {
        py::gil_scoped_release unlocked;
        error = vellotap_decode_pcm(decoder.get(), view.ptr, size, static_cast<std::uint32_t>(rate_hz),
                                    static_cast<std::uint16_t>(channels),
                                    static_cast<std::uint16_t>(bits));
    }
    check(error);
    return decoder.result();
}

py::str decode_wave(const py::buffer& data, bool optimize, bool notation)
{
    const py::buffer_info view = data.request();
    decoder_call decoder(optimize, notation);
    const auto size = static_cast<std::size_t>(view.size * view.itemsize);
    int error = VELLOTAP_OK;
    {
        py::gil_scoped_release unlocked;
        error = vellotap_decode_wave(decoder.get(), view.ptr, size);
    }
    check(error);
    return decoder.result();
}

py::str decode_dotdash(const py::bytes& text, bool notation)
{
    const std::string bytes = text;
    decoder_call decoder(true, notation);
    int error = VELLOTAP_OK;
    {
        py::gil_scoped_release unlocked;
        error = vellotap_decode_dotdash(decoder.get(), bytes.data(), bytes.size());
    }
    check(error);
    return decoder.result();
}

// Where each field lies in the records that feed(), flush() and take return.
py::dict item_layout()
{
    py::dict single;
    single["itemsize"] = sizeof(vellotap_listened);
    single["kind"] = offsetof(vellotap_listened, kind);
    single["start"] = offsetof(vellotap_listened, start_s);
    single["end"] = offsetof(vellotap_listened, end_s);
    single["pitch"] = offsetof(vellotap_listened, pitch_hz);
    single["wpm"] = offsetof(vellotap_listened, wpm);
    single["snr"] = offsetof(vellotap_listened, snr_db);
    single["text"] = offsetof(vellotap_listened, text);
    single["text_size"] = sizeof(vellotap_listened{}.text);
    single["kind_size"] = sizeof(vellotap_listened{}.kind);
    py::dict multi;
    multi["itemsize"] = sizeof(vellotap_multi_listened);
    multi["channel"] = offsetof(vellotap_multi_listened, channel);
    multi["channel_hz"] = offsetof(vellotap_multi_listened, channel_hz);
    multi["item"] = offsetof(vellotap_multi_listened, item);
    py::dict layout;
    layout["single"] = single;
    layout["multi"] = multi;
    return layout;
}

}  // namespace

PYBIND11_MODULE(_vellotap, m)
{
    m.doc() = "The native part of vellotap: use the package vellotap, not this module.";

    static py::exception<library_failure> error_type(m, "Error", PyExc_ValueError);
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) {
                std::rethrow_exception(thrown);
            }
        } catch (const library_failure& failure) {
            py::object error = py::handle(error_type.ptr())(vellotap_strerror(failure.code));
            error.attr("code") = failure.code;
            PyErr_SetObject(error_type.ptr(), error.ptr());
        }
    });

    m.def("version", [] { return std::string(vellotap_version()); });
    m.def("strerror", [](int code) { return std::string(vellotap_strerror(code)); });
    m.def("item_layout", &item_layout);
    m.def("decode_pcm", &decode_pcm, py::arg("data"), py::arg("rate"), py::arg("channels"),
          py::arg("bits"), py::arg("optimize"), py::arg("notation"));
    m.def("decode_wave", &decode_wave, py::arg("data"), py::arg("optimize"), py::arg("notation"));
    m.def("decode_dotdash", &decode_dotdash, py::arg("text"), py::arg("notation"));

    py::class_<listener_object>(m, "Listener")
        .def(py::init<long long, double, double, double, long long>(), py::arg("rate"),
             py::arg("band_low"), py::arg("band_high"), py::arg("tone"), py::arg("first_sample"))
        .def("feed", &listener_object::feed, py::arg("samples"))
        .def("flush", &listener_object::flush)
        .def("observe", &listener_object::observe)
        .def("heard_signal", &listener_object::heard_signal)
        .def("close", &listener_object::close);

    py::class_<multi_listener_object>(m, "MultiListener")
        .def(py::init<long long, double, double, int, long long>(), py::arg("rate"),
             py::arg("band_low"), py::arg("band_high"), py::arg("max_channels"),
             py::arg("first_sample"))
        .def("feed", &multi_listener_object::feed, py::arg("samples"))
        .def("flush", &multi_listener_object::flush)
        .def("heard_signal", &multi_listener_object::heard_signal)
        .def("close", &multi_listener_object::close);
}
