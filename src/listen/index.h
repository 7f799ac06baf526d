#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// A time or position (in samples of some rate) turned into a whole index:
// rounded down or up, NaN as 0, clamped to +-LISTEN_INDEX_LIMIT (about 2^52)
// so that the cast and the sums after it stay defined.
inline constexpr double LISTEN_INDEX_LIMIT = 4.0e15;

inline std::int64_t floor_index(double x)
{
    if (std::isnan(x)) return 0;
    return static_cast<std::int64_t>(std::floor(std::clamp(x, -LISTEN_INDEX_LIMIT, LISTEN_INDEX_LIMIT)));
}

inline std::int64_t ceil_index(double x)
{
    if (std::isnan(x)) return 0;
    return static_cast<std::int64_t>(std::ceil(std::clamp(x, -LISTEN_INDEX_LIMIT, LISTEN_INDEX_LIMIT)));
}
