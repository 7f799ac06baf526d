#include "common/memory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The hint changes neither the memory nor errno, for ranges of any alignment
// and size, a part of a page and none at all included.
TEST(MapPagesAtOnce, LeavesMemoryAndErrnoAlone)
{
    const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 3 * 4096 + 5, 1 << 22};
    for (std::size_t size : sizes) {
        for (std::size_t offset : {0, 1, 7}) {
            SCOPED_TRACE(std::to_string(size) + " bytes at offset " + std::to_string(offset));
            auto* block = static_cast<unsigned char*>(std::malloc(size + offset + 1));
            ASSERT_NE(block, nullptr);
            std::memset(block, 0xA5, size + offset + 1);
            errno = ERANGE;
            map_pages_at_once(block + offset, size);
            EXPECT_EQ(errno, ERANGE);
            std::size_t changed = 0;
            for (std::size_t i = 0; i < size + offset + 1; ++i) {
                changed += block[i] != 0xA5;
            }
            EXPECT_EQ(changed, 0u);
            std::free(block);
        }
    }
}

}  // namespace
