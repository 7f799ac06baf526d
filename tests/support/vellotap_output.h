#pragma once

#include <string>
#include <vector>

// What vellotap prints, restated byte for byte as the tests expect it.

// The banner it prints on standard error before anything else.
extern const std::string BANNER;

// Its standard output for a decode of the input it names `open_name`: the
// heading lines and `text` with its line end.
std::string decoded_output(const std::string& open_name, const std::string& text);

// Runs vellotap with `options` and then `name` in the directory `cwd`, and
// returns the text it decodes, without the final line end; or, when it does
// not exit 0 with a decode of `name`, "decoder failed: " and both its outputs.
std::string vellotap_decode(const std::string& name, const std::string& cwd,
                            const std::vector<std::string>& options = {});
