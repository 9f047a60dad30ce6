#include "guard.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <sys/random.h>

namespace workbench {

std::string new_token() {
    std::array<std::uint8_t, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const auto n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) throw std::runtime_error("the system's random source failed");
        got += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (const auto b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    bytes.fill(0);
    return token;
}

bool same_token(std::string_view given, std::string_view token) noexcept {
    if (given.size() != token.size() || token.empty()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    return difference == 0;
}

Guard::Guard(std::string token, std::vector<std::string> hosts, int port)
    : token_(std::move(token)), hosts_(std::move(hosts)), port_(port) {}

namespace {

// An IPv6 address goes into a Host header and an origin in brackets.
std::string with_port(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::string Guard::origin() const { return "http://" + with_port(hosts_.front(), port_); }

bool Guard::host_allowed(std::string_view host) const {
    for (const auto& h : hosts_)
        if (host == with_port(h, port_)) return true;
    return false;
}

bool Guard::origin_allowed(std::optional<std::string_view> origin) const {
    if (!origin) return true;
    for (const auto& h : hosts_)
        if (*origin == "http://" + with_port(h, port_)) return true;
    return false;
}

std::optional<std::string> Guard::refusal(std::string_view host, std::optional<std::string_view> origin,
                                          std::optional<std::string_view> token) const {
    if (!host_allowed(host)) return "the Host header does not name this server";
    if (!origin_allowed(origin)) return "requests from another origin are refused";
    if (!token || !same_token(*token, token_)) return "the session's token is missing or wrong";
    return std::nullopt;
}

}  // namespace workbench
