#include "module.hpp"

#include <gtest/gtest.h>

namespace {

struct stat file_of(mode_t mode, uid_t owner) {
    struct stat file {};
    file.st_mode = mode;
    file.st_uid = owner;
    return file;
}

TEST(Module, LoadsOnlyARegularFileOfRootOrTheToolsOwnerThatOthersCannotWrite) {
    constexpr uid_t tool_owner = 1000;
    struct Case {
        mode_t mode;
        uid_t owner;
        const char* refusal;  // a word of the reason; nullptr when loaded
    } cases[] = {
        {S_IFREG | 0644, 0, nullptr},          {S_IFREG | 0755, tool_owner, nullptr},
        {S_IFREG | 0664, tool_owner, nullptr},  // a group of the owner's (umask 002)
        {S_IFREG | 0646, 0, "any user"},       {S_IFREG | 0666, tool_owner, "any user"},
        {S_IFREG | 0644, 1001, "user 1001"},   {S_IFREG | 0644, 65534, "neither root nor"},
        {S_IFDIR | 0755, 0, "regular file"},   {S_IFIFO | 0644, tool_owner, "regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " owner " << std::dec << c.owner);
        const auto why = workbench::module_refusal(file_of(c.mode, c.owner), tool_owner);
        if (!c.refusal) {
            EXPECT_FALSE(why) << *why;
        } else {
            ASSERT_TRUE(why);
            EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
        }
    }
    // Root's own tool loads root's modules alone.
    EXPECT_TRUE(workbench::module_refusal(file_of(S_IFREG | 0644, tool_owner), 0));
}

}  // namespace
