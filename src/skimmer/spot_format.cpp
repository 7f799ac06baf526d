/*
 * Turns a spot into one line of text: fixed columns for the cluster, tab-separated fields, or a
 * JSON object. All three add the spot's input time to the start time and round through the same
 * helpers, so a spot shows the same frequency, SNR and speed in each form. Fields are appended
 * from left to right; only the cluster form aligns them, from the line's length so far.
 */
#include "skimmer/spot_format.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// The columns of the cluster line, counted from 1 (see spot_format.h).
constexpr std::size_t FREQUENCY_END_COLUMN = 24;
constexpr std::size_t CALL_COLUMN = 27;
constexpr std::size_t CALL_WIDTH = 12;
constexpr std::size_t TIME_COLUMN = 71;

// Pads `line` with spaces until it holds `chars` characters (one column less
// than the column where the next field begins); at least `min_spaces`.
void pad_to(std::string* line, std::size_t chars, std::size_t min_spaces)
{
    // A field that already ran past its place is not cut: the larger target wins, so the count
    // below cannot go negative.
    std::size_t target = std::max(chars, line->size() + min_spaces);
    line->append(target - line->size(), ' ');
}

std::tm utc_of(double utc_s)
{
    // Floor, not the cast's cut toward zero: -0.5 s belongs to the second before the epoch.
    std::time_t t = static_cast<std::time_t>(std::floor(utc_s));
    std::tm parts{};
    gmtime_r(&t, &parts);
    return parts;
}

std::string iso_time(double utc_s)
{
    std::tm t = utc_of(utc_s);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

long whole(double value) { return std::lround(value); }

std::string khz_text(double khz)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", khz);
    return text;
}

// JSON string: the names and calls hold no quote or control character as
// the spotter makes them, but a spotter's name comes from the user.
std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string spot_cluster_line(const spot& s, std::string_view spotter, double start_utc_s)
{
    std::string line = "DX de ";
    line += spotter;
    line += ':';
    std::string khz = khz_text(s.frequency_khz);
    // Right-aligned by its own length: "DX de N0CALL-#:" has 15 characters and "14025.3" has 7, so
    // padding to 24 - 7 = 17 makes the number end at column 24.
    pad_to(&line, FREQUENCY_END_COLUMN - khz.size(), 1);
    line += khz;
    pad_to(&line, CALL_COLUMN - 1, 2);
    line += s.call;
    // No space is asked for here because the comment brings its own leading one, which keeps a
    // call of more than 12 characters apart from CW.
    pad_to(&line, CALL_COLUMN - 1 + CALL_WIDTH, 0);
    char comment[64];
    std::snprintf(comment, sizeof comment, " CW%6ld dB%4ld WPM  %s", whole(s.snr_db), whole(s.wpm),
                  spot_kind_text(s.kind));
    line += comment;
    std::tm t = utc_of(start_utc_s + s.time_s);
    char time[16];
    // Seconds are dropped, not rounded: 12:34:59 gives 1234Z.
    std::snprintf(time, sizeof time, "%02d%02dZ", t.tm_hour, t.tm_min);
    pad_to(&line, TIME_COLUMN - 1, 1);
    line += time;
    return line;
}

std::string spot_tsv_line(const spot& s, std::string_view spotter, double start_utc_s)
{
    std::string line = iso_time(start_utc_s + s.time_s);
    line += '\t';
    line += spotter;
    line += '\t' + khz_text(s.frequency_khz) + '\t' + s.call + "\tCW\t";
    line += std::to_string(whole(s.snr_db)) + '\t' + std::to_string(whole(s.wpm)) + '\t';
    line += spot_kind_text(s.kind);
    return line;
}

std::string spot_json_line(const spot& s, std::string_view spotter, double start_utc_s)
{
    std::string line = "{\"time\":\"" + iso_time(start_utc_s + s.time_s) + "\",\"spotter\":";
    line += json_string(spotter);
    line += ",\"frequency_khz\":" + khz_text(s.frequency_khz);
    line += ",\"call\":" + json_string(s.call);
    line += ",\"mode\":\"CW\",\"snr_db\":" + std::to_string(whole(s.snr_db));
    line += ",\"wpm\":" + std::to_string(whole(s.wpm));
    line += ",\"kind\":\"";
    line += spot_kind_text(s.kind);
    line += "\"}";
    return line;
}
