// The key-masking rules against the case file that the Python binding's log is held to as well.
#include <gtest/gtest.h>

#include <cardrules/key_frames.hpp>

#include "cases.hpp"

namespace {

using cardrules::key_frames::Range;
using cardrules_test::bytes_of;

TEST(KeyFrames, HideTheKeysOfEveryCaseAndTheCheckByteWithThem) {
    const auto cases = cardrules_test::load_cases("key_frames.json");
    ASSERT_FALSE(cases["cases"].empty());
    for (const auto& c : cases["cases"]) {
        std::vector<Range> expected;
        for (const auto& r : c["hidden"]) expected.push_back({r[0].get<std::size_t>(), r[1].get<std::size_t>()});
        const auto frame = bytes_of(c["frame"]);
        const auto command = c.contains("command") ? bytes_of(c["command"]) : std::vector<std::uint8_t>{};
        EXPECT_EQ(cardrules::key_frames::secret_ranges(frame, command), expected) << c["what"].get<std::string>();
    }
}

}  // namespace
