// Link control and the version text.
#include <gtest/gtest.h>

#include <array>

#include "scripted_link.hpp"
#include "talvex.h"

using namespace talvex_test;

namespace {

TEST(Version, IsV15WithItsTerminatorAndNothingMore) {
    std::array<char, 8> ver;
    ver.fill(static_cast<char>(0xFF));
    TALVEX_GetDllVer(ver.data());
    EXPECT_EQ((std::array<char, 8>{'V', '1', '.', '5', '\0', char(0xFF), char(0xFF), char(0xFF)}), ver);
}

TEST(LinkControl, InitAndResetAreHandedToTheLinkWithTheirResults) {
    ScriptedLink link;
    link.set_init_result(0);
    EXPECT_EQ(TALVEX_init(), 0);
    link.set_init_result(-3);
    EXPECT_EQ(TALVEX_init(), -3);
    link.set_reset_result(42);
    EXPECT_EQ(TALVEX_Reset(), 42);
    EXPECT_EQ(link.init_calls(), 2);
    EXPECT_EQ(link.reset_calls(), 1);
    EXPECT_TRUE(link.writes().empty()) << "TALVEX_Reset is not the reader's reset command";
}

TEST(LinkControl, ExitDoesNothingWhenEver) {
    ScriptedLink link;
    TALVEX_exit();
    TALVEX_exit();
    EXPECT_EQ(link.init_calls() + link.reset_calls(), 0);
    EXPECT_TRUE(link.writes().empty());
    EXPECT_TRUE(link.reads().empty());
}

}  // namespace
