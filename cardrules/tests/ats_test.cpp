// The interface bytes and frame size of an ATS, as T0 announces them (ISO/IEC 14443-4).
#include <gtest/gtest.h>

#include <cardrules/ats.hpp>

#include <vector>

namespace {

namespace ats = cardrules::ats;
using Bytes = std::vector<std::uint8_t>;

TEST(Ats, InterfaceBytesAndTheFrameSizeAreWhereT0SaysTheyAre) {
    struct Case {
        const char* what;
        Bytes ats;
        int ta, tb, tc;  // -1: absent
        unsigned fsci, fwi;
    };
    const Case cases[] = {
        {"all three", {0x05, 0x78, 0x80, 0x70, 0x02}, 0x80, 0x70, 0x02, 8, 7},
        {"TB and TC only", {0x04, 0x65, 0x81, 0x02}, -1, 0x81, 0x02, 5, 8},
        {"TC only", {0x03, 0x40, 0x03}, -1, -1, 0x03, 0, 4},
        {"TA only, historical bytes after it", {0x05, 0x12, 0x33, 0xC1, 0x05}, 0x33, -1, -1, 2, 4},
        {"no T0", {0x01}, -1, -1, -1, 2, 4},
        {"TC announced but cut off by TL", {0x03, 0x70, 0x80, 0x70, 0x02}, 0x80, -1, -1, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto byte = [&](std::uint8_t which) {
            const auto b = ats::interface_byte(c.ats, which);
            return b ? int{*b} : -1;
        };
        EXPECT_EQ(byte(ats::ta_present), c.ta);
        EXPECT_EQ(byte(ats::tb_present), c.tb);
        EXPECT_EQ(byte(ats::tc_present), c.tc);
        EXPECT_EQ(ats::frame_size_integer(c.ats), c.fsci);
        EXPECT_EQ(ats::frame_waiting_integer(c.ats), c.fwi);
    }
}

}  // namespace
