#include <gtest/gtest.h>

#include "access.hpp"

namespace talvex_tool {
namespace {

struct Words {
    cardrules::access::Condition condition;
    const char* data;
    const char* trailer;
};

// The words of the terminal view against the datasheet's tables, written out here.
TEST(AccessWords, EachConditionInTheDatasheetsWords) {
    const Words cases[] = {
        {0, "read AB, write AB, increment AB, decrement AB",
         "key A write A; access bits read A write -; key B read A write A"},
        {1, "read AB, write -, increment -, decrement AB",
         "key A write A; access bits read A write A; key B read A write A"},
        {3, "read B, write B, increment -, decrement -",
         "key A write B; access bits read AB write B; key B read - write B"},
        {4, "read AB, write B, increment -, decrement -",
         "key A write B; access bits read AB write -; key B read - write B"},
        {6, "read AB, write B, increment B, decrement AB",
         "key A write -; access bits read AB write -; key B read - write -"},
        {7, "read -, write -, increment -, decrement -",
         "key A write -; access bits read AB write -; key B read - write -"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_data(c.condition), c.data) << int(c.condition);
        EXPECT_EQ(describe_trailer(c.condition), c.trailer) << int(c.condition);
    }
}

}  // namespace
}  // namespace talvex_tool
