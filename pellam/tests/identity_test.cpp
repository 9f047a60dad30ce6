// What the link library tells a program about itself: its version, and whether a link that did
// not open failed on its connection string or on the device the string names.
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "far_end.hpp"
#include "pellam.h"

namespace pellam_test {
namespace {

TEST(LinkIdentity, VersionIsTheProjectVersion) { EXPECT_STREQ(pellam_version(), PELLAM_TEST_VERSION); }

struct OpenCase {
    std::string connection;
    int32_t failure;
};

TEST(LinkIdentity, OpenFailureTellsTheConnectionStringFromTheDevice) {
    TempFolder folder;
    auto tcp = make_tcp_end();
    const std::string nobody_listening = tcp->connection();
    tcp->vanish();
    const std::string absent = (folder.path() / "absent").string();
    const OpenCase cases[] = {
        {"no-such-driver", PELLAM_OPEN_BAD_CONNECTION},
        {"emulator:cards=" + absent, PELLAM_OPEN_BAD_CONNECTION},
        {"emulator:no-such-option", PELLAM_OPEN_BAD_CONNECTION},
        {"tcp:127.0.0.1:65536", PELLAM_OPEN_BAD_CONNECTION},
        {"serial:" + absent, PELLAM_OPEN_UNREACHABLE},
        {nobody_listening, PELLAM_OPEN_UNREACHABLE},
        {"emulator:demo", PELLAM_OPEN_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection);
        ::setenv("PELLAM_LINK", c.connection.c_str(), 1);
        EXPECT_EQ(link_init(), c.failure == PELLAM_OPEN_OK ? 0 : -1);
        EXPECT_EQ(pellam_open_failure(), c.failure);
    }
}

// Messages handed to a program's callback, with their levels.
struct Heard {
    std::vector<std::pair<int32_t, std::string>> messages;
    static void PELLAM_CALL take(void* context, int32_t level, const char* message) {
        static_cast<Heard*>(context)->messages.emplace_back(level, message);
    }
};

// Opens a link that cannot open, and gives back what went to stderr.
std::string stderr_of_a_refused_open() {
    ::setenv("PELLAM_LINK", "no-such-driver", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(link_init(), -1);
    return testing::internal::GetCapturedStderr();
}

// A library inside someone else's program says nothing unless asked, and always keeps the
// reason for pellam_last_error.
TEST(LinkLog, SilentUnlessAskedForAndTheReasonKept) {
    ::unsetenv("PELLAM_LOG");
    ASSERT_EQ(pellam_set_log(PELLAM_LOG_ENVIRONMENT, nullptr, nullptr), 0);
    EXPECT_EQ(stderr_of_a_refused_open(), "");
    char reason[256] = {};
    ASSERT_GT(pellam_last_error(reason, sizeof reason), 0);
    EXPECT_NE(std::string(reason).find("cannot open link 'no-such-driver': "), std::string::npos) << reason;

    struct LevelCase {
        const char* environment;
        bool reason_shown, drivers_shown;
    };
    for (const auto& c : {LevelCase{"error", true, false}, LevelCase{"INFO", true, true}, LevelCase{"4", true, true},
                          LevelCase{"off", false, false}, LevelCase{"loud", false, false}}) {
        SCOPED_TRACE(c.environment);
        ::setenv("PELLAM_LOG", c.environment, 1);
        const std::string err = stderr_of_a_refused_open();
        EXPECT_EQ(err.find("pellam: cannot open link 'no-such-driver'") != std::string::npos, c.reason_shown) << err;
        EXPECT_EQ(err.find("pellam: set PELLAM_LINK to one of:") != std::string::npos, c.drivers_shown) << err;
    }
    ::unsetenv("PELLAM_LOG");
}

TEST(LinkLog, TheProgramsChoiceWinsOverTheEnvironment) {
    ::setenv("PELLAM_LOG", "debug", 1);
    ASSERT_EQ(pellam_set_log(PELLAM_LOG_OFF, nullptr, nullptr), 0);
    EXPECT_EQ(stderr_of_a_refused_open(), "");

    Heard heard;
    ASSERT_EQ(pellam_set_log(PELLAM_LOG_ERROR, &Heard::take, &heard), 0);
    EXPECT_EQ(stderr_of_a_refused_open(), "");
    ASSERT_EQ(heard.messages.size(), 1u);
    EXPECT_EQ(heard.messages[0].first, PELLAM_LOG_ERROR);
    EXPECT_EQ(heard.messages[0].second.rfind("cannot open link 'no-such-driver': ", 0), 0u) << heard.messages[0].second;

    heard.messages.clear();
    ASSERT_EQ(pellam_set_log(PELLAM_LOG_INFO, &Heard::take, &heard), 0);
    ::setenv("PELLAM_LINK", "emulator:demo", 1);
    ASSERT_EQ(link_init(), 0);
    ASSERT_EQ(heard.messages.size(), 1u);
    EXPECT_EQ(heard.messages[0], std::make_pair(int32_t{PELLAM_LOG_INFO}, std::string("opened link 'emulator:demo'")));

    EXPECT_EQ(pellam_set_log(5, nullptr, nullptr), -1);
    EXPECT_EQ(pellam_set_log(-2, nullptr, nullptr), -1);
    ASSERT_EQ(pellam_set_log(PELLAM_LOG_ENVIRONMENT, nullptr, nullptr), 0);
    EXPECT_NE(stderr_of_a_refused_open().find("pellam: cannot open link"), std::string::npos);
    ::unsetenv("PELLAM_LOG");
}

}  // namespace
}  // namespace pellam_test
