/*
 * Builds the expected text of a decode and, in reverse, strips a real run's output down to the
 * decoded text. Both directions share heading_of, so the heading is spelled in one place.
 */
#include "support/vellotap_output.h"

#include "support/process.h"

namespace {

// The lines before the decoded text.
std::string heading_of(const std::string& open_name)
{
    return "- open " + open_name + "\n\n- decoded morse data:\n";
}

}  // namespace

const std::string BANNER =
    "\nVELLOTAP 0.1a\n"
    "Morse code decoder for PCM WAVE recordings and dot-dash text\n"
    "Copyright (c) 2026 the Vellotap developers\n"
    "Free software under the MIT license\n"
    "\n";

std::string decoded_output(const std::string& open_name, const std::string& text)
{
    return heading_of(open_name) + text + "\n";
}

std::string vellotap_decode(const std::string& name, const std::string& cwd,
                            const std::vector<std::string>& options)
{
    std::vector<std::string> args = options;
    args.push_back(name);
    process_result decoded = run_vellotap(args, {}, cwd);
    const std::string heading = heading_of(name);
    // rfind from position 0 is a prefix test. It comes before back(), which needs a non-empty
    // string: the heading is never empty, so output that starts with it qualifies.
    if (decoded.exit_code != 0 || decoded.out.rfind(heading, 0) != 0 || decoded.out.back() != '\n') {
        return "decoder failed: " + decoded.out + decoded.err;
    }
    return decoded.out.substr(heading.size(), decoded.out.size() - heading.size() - 1);
}
