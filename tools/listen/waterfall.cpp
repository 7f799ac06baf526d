/*
 * Turns a stream of audio samples into an SVG spectrogram with decoded text written over it.
 * Samples go through a ring buffer, and each hop of input adds a column of dB cells; labels are
 * gathered separately into words, one open word per channel. Nothing is drawn until the write
 * call, which closes the open words, scales the cells to palette indices, packs them as a base64
 * PNG inside the SVG and prints axes and words on top. Feeding and labelling may interleave, since
 * both place things by time from the start of the stream.
 */
#include "tools/listen/waterfall.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "dsp/spectrum_frame.h"

namespace {

constexpr double WATERFALL_RANGE_DB = 50.0;

// A run of characters on one channel. Start and pitch come from the first character and stay fixed
// while the text grows.
struct word {
    std::uint32_t channel;
    double start_s;
    double pitch_hz;
    std::string text;
};

}  // namespace

struct waterfall {
    std::int32_t rate_hz = 0;
    double pixels_per_second = 20;
    std::size_t fft_size = 0, hop = 0;
    spectrum_frame spectrum;  // frames of fft_size samples
    std::vector<float> ring;  // the last fft_size inputs
    // Both count samples since the start: `fed` is the total so far, `next_column` the total at
    // which the next column is due.
    std::int64_t fed = 0, next_column = 0;
    // Also lowered when memory runs out, which stops further columns for good.
    std::size_t max_columns = 0;
    int bin_low = 0, rows = 0;
    std::vector<float> cells;  // dB, column after column, `rows` each
    std::vector<word> open_words, words;
};

namespace {

// `fed` has already moved past the newest sample, so `fed % fft_size` is the slot of the oldest
// one, where the frame begins. The 1e-20 keeps the logarithm finite: zero power gives -200 dB.
void add_column(waterfall& w)
{
    const float* power =
        spectrum_frame_analyse_ring(&w.spectrum, w.ring.data(), w.fft_size, static_cast<std::size_t>(w.fed) % w.fft_size);
    for (int r = 0; r < w.rows; ++r)
        w.cells.push_back(static_cast<float>(10.0 * std::log10(power[w.bin_low + r] + 1e-20)));
}

// Bitwise CRC-32 as PNG uses it. Complementing on entry and exit lets a previous result be passed
// as `crc` to continue over more data.
std::uint32_t crc32(const unsigned char* data, std::size_t size, std::uint32_t crc = 0)
{
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Most significant byte first, the order PNG and the zlib checksum need.
void put32(std::vector<unsigned char>& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void chunk(std::vector<unsigned char>& png, const char* type, const std::vector<unsigned char>& data)
{
    put32(png, static_cast<std::uint32_t>(data.size()));
    // Taken after the length is written, because a chunk's CRC covers its type and data but not
    // its length.
    std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, crc32(png.data() + start, png.size() - start));
}

// A palette PNG of `width` x `height` indices, row after row, kept as stored
// (uncompressed) deflate blocks: no compression library needed.
std::vector<unsigned char> make_png(const std::vector<unsigned char>& pixels, std::size_t width, std::size_t height)
{
    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> header;
    put32(header, static_cast<std::uint32_t>(width));
    put32(header, static_cast<std::uint32_t>(height));
    // Eight bits per pixel, colour type 3 (palette), then the standard compression and filter
    // methods and no interlacing.
    header.insert(header.end(), {8, 3, 0, 0, 0});
    chunk(png, "IHDR", header);
    std::vector<unsigned char> palette;
    for (int i = 0; i < 256; ++i) {
        // Dark blue through purple and orange to pale yellow.
        double t = i / 255.0;
        // The clamp comes before the cast because the curves leave 0..1: at index 0 red would be
        // -0.1. That entry becomes 0, 0, 63.
        palette.push_back(static_cast<unsigned char>(255 * std::clamp(1.6 * t - 0.1, 0.0, 1.0)));
        palette.push_back(static_cast<unsigned char>(255 * std::clamp(1.5 * t * t, 0.0, 1.0)));
        palette.push_back(static_cast<unsigned char>(255 * std::clamp(0.25 + 0.9 * t - 1.0 * t * t, 0.0, 1.0)));
    }
    chunk(png, "PLTE", palette);
    std::vector<unsigned char> raw;
    raw.reserve((width + 1) * height);
    for (std::size_t y = 0; y < height; ++y) {
        // Each PNG row starts with a filter byte; 0 means the indices follow unchanged.
        raw.push_back(0);
        raw.insert(raw.end(), pixels.begin() + static_cast<std::ptrdiff_t>(y * width),
                   pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * width));
    }
    std::vector<unsigned char> z = {0x78, 0x01};
    // Adler-32 of the uncompressed bytes, filter bytes included; it closes the zlib stream after
    // the last block.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block holds at most 65535 bytes, so 100000 raw bytes become blocks of 65535 and
    // 34465. The `at == 0` test still emits one final block when there is no data.
    for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        std::size_t size = std::min<std::size_t>(65535, raw.size() - at);
        bool last = at + size >= raw.size();
        // The header is the final-block flag, then the size and its ones' complement, both low
        // byte first, unlike the rest of the PNG.
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<unsigned char>(size & 0xFF));
        z.push_back(static_cast<unsigned char>(size >> 8));
        z.push_back(static_cast<unsigned char>(~size & 0xFF));
        z.push_back(static_cast<unsigned char>((~size >> 8) & 0xFF));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + size));
        if (last) break;
    }
    put32(z, (b << 16) | a);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

std::string base64(const std::vector<unsigned char>& data)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    // Three bytes become four digits, with missing bytes read as zero and shown as '='. The single
    // byte 0x4D gives "TQ==".
    for (std::size_t i = 0; i < data.size(); i += 3) {
        std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
        if (i + 1 < data.size()) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (i + 2 < data.size()) v |= data[i + 2];
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < data.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < data.size() ? digits[v & 63] : '=';
    }
    return out;
}

std::string xml_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Moves the channel's open word to the finished ones, or does nothing if it has none. Copying
// before erasing keeps the word open if the copy throws.
void end_word(waterfall& w, std::uint32_t channel)
{
    for (std::size_t i = 0; i < w.open_words.size(); ++i) {
        if (w.open_words[i].channel == channel) {
            w.words.push_back(w.open_words[i]);
            w.open_words.erase(w.open_words.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

}  // namespace

waterfall* waterfall_create(std::int32_t rate_hz, double low_hz, double high_hz, double pixels_per_second)
{
    // Written as `!(high_hz > low_hz)` so that a NaN limit is refused too. Keeping `low_hz` under
    // half the rate guarantees at least one usable bin.
    if (rate_hz <= 0 || !(high_hz > low_hz) || low_hz < 0 || low_hz >= rate_hz / 2.0) return nullptr;
    auto* w = new (std::nothrow) waterfall;
    if (w == nullptr) return nullptr;
    try {
        w->rate_hz = rate_hz;
        w->pixels_per_second = pixels_per_second;
        // The smallest power of two, from 64 up, with bins no wider than 12 Hz. At 8000 Hz that is
        // 1024 samples and bins of 7.8125 Hz; limits of 300 and 3000 Hz then give bins 38 to 384,
        // or 347 rows.
        std::size_t n = 64;
        while (static_cast<double>(n) < rate_hz / 12.0) n *= 2;
        w->fft_size = n;
        w->hop = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(WATERFALL_COLUMN_S * rate_hz)));
        spectrum_frame_init(&w->spectrum, n);
        w->ring.assign(n, 0.0f);
        double bin_hz = static_cast<double>(rate_hz) / static_cast<double>(n);
        w->bin_low = std::max(0, static_cast<int>(std::floor(low_hz / bin_hz)));
        int high_bin = std::min(static_cast<int>(n / 2) - 1, static_cast<int>(std::ceil(high_hz / bin_hz)));
        w->rows = std::max(1, high_bin - w->bin_low + 1);
        // The first column comes after one hop, even if the ring is not yet full; the zeros it was
        // filled with stand in for earlier input.
        w->next_column = static_cast<std::int64_t>(w->hop);
        w->max_columns = static_cast<std::size_t>(WATERFALL_MAX_S / WATERFALL_COLUMN_S);
    } catch (const std::bad_alloc&) {
        delete w;
        return nullptr;
    }
    return w;
}

void waterfall_feed(waterfall* self, const float* samples, std::size_t count)
{
    waterfall& w = *self;
    for (std::size_t i = 0; i < count; ++i) {
        w.ring[static_cast<std::size_t>(w.fed) % w.fft_size] = samples[i];
        ++w.fed;
        if (w.fed == w.next_column) {
            // Advanced before anything can skip or fail, since the equality test would not match
            // again once `fed` had passed it.
            w.next_column += static_cast<std::int64_t>(w.hop);
            if (w.cells.size() / static_cast<std::size_t>(w.rows) >= w.max_columns) continue;
            try {
                add_column(w);
            } catch (const std::bad_alloc&) {
                // The failed column may be partly stored. Rounding down to whole columns makes the
                // limit already reached, so nothing is appended after the fragment and later
                // columns stay aligned.
                w.max_columns = w.cells.size() / static_cast<std::size_t>(w.rows);
            }
        }
    }
}

void waterfall_label(waterfall* self, const multi_listened& item)
{
    waterfall& w = *self;
    if (item.item.start_s > WATERFALL_MAX_S) return;
    try {
        // Any item that is not a character ends the channel's word; its own text is not kept.
        if (item.item.kind != listened_kind::character) {
            end_word(w, item.channel);
            return;
        }
        for (word& open : w.open_words) {
            if (open.channel == item.channel) {
                open.text += item.item.text;
                return;
            }
        }
        w.open_words.push_back({item.channel, item.item.start_s, item.item.pitch_hz, item.item.text});
    } catch (const std::bad_alloc&) {
        // The picture goes without this word.
    }
}

bool waterfall_write_svg(waterfall* self, std::FILE* out)
{
    waterfall& w = *self;
    while (!w.open_words.empty()) end_word(w, w.open_words.front().channel);
    std::size_t columns = w.cells.size() / static_cast<std::size_t>(w.rows);
    std::size_t rows = static_cast<std::size_t>(w.rows);
    double bin_hz = static_cast<double>(w.rate_hz) / static_cast<double>(w.fft_size);
    // A bin is centred on its frequency, so the picture reaches half a bin beyond the first and
    // last centres.
    double low_hz = (w.bin_low - 0.5) * bin_hz, high_hz = (w.bin_low + w.rows - 0.5) * bin_hz;

    // Colours from the noise (the median cell) to the loudest signals (the
    // 99.5th percentile), over at most WATERFALL_RANGE_DB.
    std::vector<float> sorted = w.cells;
    double low_db = 0, high_db = 1;
    if (!sorted.empty()) {
        std::sort(sorted.begin(), sorted.end());
        high_db = sorted[std::min(sorted.size() - 1, sorted.size() * 995 / 1000)];
        low_db = std::max<double>(sorted[sorted.size() / 2], high_db - WATERFALL_RANGE_DB);
        // At least 10 dB of span keeps the division below away from zero and stops near-silence
        // from being stretched over the whole palette.
        if (high_db - low_db < 10) low_db = high_db - 10;
    }
    std::vector<unsigned char> pixels(std::max<std::size_t>(1, columns) * rows, 0);
    for (std::size_t c = 0; c < columns; ++c) {
        for (std::size_t r = 0; r < rows; ++r) {
            double v = (w.cells[c * rows + r] - low_db) / (high_db - low_db);
            // Cells run column by column from the lowest bin, pixels row by row from the top,
            // hence the flipped row. With a median of -90 dB and a peak of -30, the scale starts
            // at -80, and a cell at -55 gets index 128.
            pixels[(rows - 1 - r) * columns + c] = static_cast<unsigned char>(std::lround(255 * std::clamp(v, 0.0, 1.0)));
        }
    }
    // With no columns yet, the image is a single column of index 0, so the PNG still has a valid
    // width.
    std::string png = base64(make_png(pixels, std::max<std::size_t>(1, columns), rows));

    const double left = 60, top = 10, row_px = 2;
    double duration_s = static_cast<double>(columns) * WATERFALL_COLUMN_S;
    double width = std::max(1.0, duration_s * w.pixels_per_second), height = static_cast<double>(rows) * row_px;
    auto y_of = [&](double hz) { return top + (high_hz - hz) / (high_hz - low_hz) * height; };
    auto x_of = [&](double s) { return left + s * w.pixels_per_second; };

    bool ok = std::fprintf(out,
                           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                           "font-family=\"monospace\" font-size=\"11\">\n"
                           "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
                           "<image x=\"%.0f\" y=\"%.0f\" width=\"%.1f\" height=\"%.1f\" preserveAspectRatio=\"none\" "
                           "style=\"image-rendering:pixelated\" href=\"data:image/png;base64,%s\"/>\n",
                           left + width + 10, top + height + 30, left, top, width, height, png.c_str()) >= 0;
    double step_hz = high_hz - low_hz > 2000 ? 500 : high_hz - low_hz > 600 ? 200 : 50;
    for (double hz = std::ceil(low_hz / step_hz) * step_hz; hz <= high_hz; hz += step_hz)
        ok = std::fprintf(out, "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%.0f Hz</text>\n", left - 4, y_of(hz) + 4, hz) >= 0 && ok;
    double step_s = duration_s > 300 ? 60 : duration_s > 60 ? 10 : duration_s > 10 ? 5 : 1;
    for (double s = 0; s <= duration_s; s += step_s)
        ok = std::fprintf(out, "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%g s</text>\n", x_of(s), top + height + 16, s) >= 0 && ok;
    for (const word& wd : w.words) {
        // Columns may have stopped before the labels did; such words would fall to the right of
        // the image.
        if (wd.start_s > duration_s) continue;
        ok = std::fprintf(out,
                          "<text x=\"%.1f\" y=\"%.1f\" fill=\"white\" stroke=\"black\" stroke-width=\"2\" "
                          "paint-order=\"stroke\"><title>%.3f s, %.0f Hz</title>%s</text>\n",
                          x_of(wd.start_s), y_of(wd.pitch_hz) - 4, wd.start_s, wd.pitch_hz, xml_escape(wd.text).c_str()) >= 0 && ok;
    }
    ok = std::fputs("</svg>\n", out) != EOF && ok;
    return ok;
}

// Accepts null, so the result of a failed create can be passed.
void waterfall_destroy(waterfall* self) { delete self; }
