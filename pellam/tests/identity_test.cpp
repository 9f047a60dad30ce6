// What the link library tells a program about itself: its version, and whether a link that did
// not open failed on its connection string or on the device the string names.
#include <stdlib.h>

#include <string>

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

}  // namespace
}  // namespace pellam_test
