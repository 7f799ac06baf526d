#pragma once

// The version of the project's programs, in their --version lines and banner.
// The build reads the package version from this line, so it is the one place
// to change; keep its form (a plain string literal) for that.
inline constexpr char VELLOTAP_VERSION[] = "0.1a";
