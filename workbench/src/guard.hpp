// What every request must show before the server acts on it: the session's token, a Host header
// naming this server (no DNS rebinding), and no Origin but this server's (no cross-site request).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workbench {

// 32 bytes from the system's random source, as 64 hex digits. Throws std::runtime_error when the
// source fails: a server with a guessable token is not started.
std::string new_token();

// Compares in time that depends on the lengths only, so that a wrong token tells nothing of the
// right one.
bool same_token(std::string_view given, std::string_view token) noexcept;

class Guard {
  public:
    // `hosts` are the names this server answers to ("127.0.0.1", "localhost", the --listen
    // address); `port` is the port it listens on.
    Guard(std::string token, std::vector<std::string> hosts, int port);

    const std::string& token() const noexcept { return token_; }
    // "http://127.0.0.1:PORT": where the page is.
    std::string origin() const;

    // A Host header names one of the hosts with this port (a missing port is not accepted: a
    // browser always sends the one it connected to unless it is 80).
    bool host_allowed(std::string_view host) const;
    // An Origin header, when there is one, is that of one of the hosts with this port.
    bool origin_allowed(std::optional<std::string_view> origin) const;

    // Why a request is refused, or nothing. `token` is what the request carries: in its path for
    // the page's files, in the header for the API; nothing when it carries none.
    std::optional<std::string> refusal(std::string_view host, std::optional<std::string_view> origin,
                                       std::optional<std::string_view> token) const;

  private:
    std::string token_;
    std::vector<std::string> hosts_;
    int port_;
};

}  // namespace workbench
