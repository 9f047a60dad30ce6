// The tcp driver: a reader behind a serial-to-Ethernet server, one TCP connection carrying the
// serial bytes both ways.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include "stream_link.hpp"
#include "unix_drivers.hpp"

namespace pellam {

namespace {

// link_init and link_reset carry no time-out of their own; a server that does not answer must
// not hold them up for the system's minutes-long connect time-out.
constexpr int connect_timeout_ms = 3000;

// Connects one address without blocking for longer than the connect time-out.
int connect_to(const addrinfo& address, int& failure) {
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        failure = errno;
        return -1;
    }
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            failure = errno;
            ::close(fd);
            return -1;
        }
        pollfd entry{fd, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&entry, 1, connect_timeout_ms);
        } while (ready < 0 && errno == EINTR);
        int error = ready == 0 ? ETIMEDOUT : 0;
        socklen_t size = sizeof error;
        if (ready > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (ready < 0) error = errno;
        if (error != 0) {
            failure = error;
            ::close(fd);
            return -1;
        }
    }
    // Frames are small and every one waits for an answer: send each at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

class TcpLink final : public StreamLink {
  public:
    TcpLink(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}

  private:
    int open_device(std::string& error) override {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (const int status = ::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found); status != 0) {
            error = "cannot find " + host_ + ": " + ::gai_strerror(status);
            return -1;
        }
        int failure = 0;
        int fd = -1;
        for (const addrinfo* address = found; address && fd < 0; address = address->ai_next)
            fd = connect_to(*address, failure);
        ::freeaddrinfo(found);
        if (fd < 0) {
            error = "cannot connect to " + host_ + " port " + port_ + ": " + std::strerror(failure);
            return -1;
        }
        // Blocking from here on, with time-outs on both ways: a read waits for the reply by
        // itself, where a poll and a read would take two system calls.
        receive_ms_ = -1;
        const timeval send_limit{1, 0};
        if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0 ||
            !receive_within(fd, 1000)) {
            error = "cannot set up the connection to " + host_ + " port " + port_ + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // A peer that has gone away must not kill the program with SIGPIPE.
    long send_some(int fd, std::span<const std::uint8_t> bytes) override {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    long read_until(int fd, std::span<std::uint8_t> room, std::chrono::steady_clock::time_point deadline) override {
        while (true) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
            if (!receive_within(fd, static_cast<int>(std::min<long long>(left, 1 << 30)))) return -1;
            const auto got = ::recv(fd, room.data(), room.size(), 0);
            // The time-out of the socket ends the wait; the deadline may lie beyond it by rounding.
            if (got >= 0 || errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) return got;
        }
    }

    // Sets how long a receive waits; a system call only when it changes.
    bool receive_within(int fd, int ms) {
        if (ms == receive_ms_) return true;
        const timeval limit{ms / 1000, (ms % 1000) * 1000};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
        receive_ms_ = ms;
        return true;
    }

    // Whatever the connection holds, taken without waiting; false when the peer has gone.
    bool discard_input(int fd) override {
        std::array<std::uint8_t, 256> scratch;
        while (true) {
            const auto got = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
            if (got > 0 || (got < 0 && errno == EINTR)) continue;
            return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    std::string host_;
    std::string port_;
    int receive_ms_ = -1;  // SO_RCVTIMEO as last set
};

// "HOST:PORT", with an IPv6 address in brackets: "[::1]:4001".
bool parse(std::string_view options, std::string& host, std::string& port, std::string& error) {
    const auto colon = options.rfind(':');
    if (colon == std::string_view::npos) {
        error = "the tcp driver needs HOST:PORT, as in tcp:192.168.1.50:4001";
        return false;
    }
    auto name = options.substr(0, colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    const auto number = options.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (name.empty() || number.empty() || ec != std::errc{} || end != number.data() + number.size() || value == 0 ||
        value > 65535) {
        error = "the tcp driver needs HOST:PORT with a port from 1 to 65535, not '" + std::string(options) + "'";
        return false;
    }
    host = std::string(name);
    port = std::string(number);
    return true;
}

}  // namespace

std::unique_ptr<Link> open_tcp_link(std::string_view options, std::string& error) {
    std::string host;
    std::string port;
    if (!parse(options, host, port, error)) return nullptr;
    auto link = std::make_unique<TcpLink>(std::move(host), std::move(port));
    if (!link->open(error)) return nullptr;
    return link;
}

}  // namespace pellam
