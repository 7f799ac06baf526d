#pragma once

// The version of the project's programs, in their --version lines and banner.
inline constexpr char VELLOTAP_VERSION[] = "0.1a";
