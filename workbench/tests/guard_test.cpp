#include "guard.hpp"

#include <set>

#include <gtest/gtest.h>

namespace {

TEST(Token, IsFreshRandomHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto token = workbench::new_token();
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(seen.insert(token).second);
    }
}

TEST(Token, ComparesWholly) {
    const std::string token = workbench::new_token();
    EXPECT_TRUE(workbench::same_token(token, token));
    EXPECT_FALSE(workbench::same_token(token.substr(0, 63), token));
    EXPECT_FALSE(workbench::same_token(token + "0", token));
    EXPECT_FALSE(workbench::same_token("", ""));
    std::string other = token;
    other.back() = other.back() == '0' ? '1' : '0';
    EXPECT_FALSE(workbench::same_token(other, token));
}

TEST(Guard, TakesOnlyThisServersNames) {
    const workbench::Guard guard("t0k3n", {"127.0.0.1", "localhost", "::1"}, 8123);
    struct Case {
        std::string host;
        std::optional<std::string> origin;
        std::optional<std::string> token;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8123", std::nullopt, "t0k3n", true},
        {"localhost:8123", "http://localhost:8123", "t0k3n", true},
        {"[::1]:8123", "http://[::1]:8123", "t0k3n", true},
        {"127.0.0.1:8123", "http://127.0.0.1:8123", std::nullopt, false},
        {"127.0.0.1:8123", std::nullopt, "t0k3m", false},
        {"127.0.0.1", std::nullopt, "t0k3n", false},
        {"127.0.0.1:8124", std::nullopt, "t0k3n", false},
        {"rebound.example:8123", std::nullopt, "t0k3n", false},
        {"127.0.0.1:8123", "http://evil.example", "t0k3n", false},
        {"127.0.0.1:8123", "https://127.0.0.1:8123", "t0k3n", false},
        {"127.0.0.1:8123", "null", "t0k3n", false},
        {"127.0.0.1:8123.evil.example", std::nullopt, "t0k3n", false},
    };
    for (const auto& c : cases) {
        const auto why = guard.refusal(c.host, c.origin, c.token);
        EXPECT_EQ(!why.has_value(), c.allowed) << c.host << " " << c.origin.value_or("-");
    }
    EXPECT_EQ(guard.origin(), "http://127.0.0.1:8123");
}

}  // namespace
