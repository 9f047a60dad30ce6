// What the serial and tcp drivers add to an exchange: a raw write and read of the same bytes
// against an exchange through link_write and link_read, in turn in one loop, over the same
// channel and the same responder (a thread that answers every whole command at once), with the
// system calls of each link exchange counted where the link makes them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "pellam.h"
#include "syscall_counter.hpp"

namespace {

using bench::Bytes;

const Bytes command = bench::frame(0x61, {0x00, 0x10});  // read 16 bytes of EEPROM
const Bytes reply = [] {
    Bytes r = emulator::make_frame(0x00, Bytes(16, 0xA5));
    return r;
}();

// The reader's side: takes each command by its length byte from any of its descriptors and
// answers on the same one at once.
class Responder {
  public:
    Responder() = default;
    ~Responder() { stop(); }
    void serve(std::vector<int> fds) {
        fds_ = std::move(fds);
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        std::vector<std::array<std::uint8_t, 512>> pending(fds_.size());
        std::vector<std::size_t> have(fds_.size(), 0);
        std::vector<pollfd> entries;
        for (const int fd : fds_) entries.push_back({fd, POLLIN, 0});
        while (!stop_) {
            if (::poll(entries.data(), entries.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (!(entries[i].revents & POLLIN)) continue;
                auto& p = pending[i];
                const auto got = ::read(fds_[i], p.data() + have[i], p.size() - have[i]);
                if (got <= 0) continue;
                have[i] += static_cast<std::size_t>(got);
                while (have[i] >= 3 && have[i] >= p[2] + 4u) {
                    const std::size_t size = p[2] + 4u;
                    std::copy(p.begin() + static_cast<std::ptrdiff_t>(size),
                              p.begin() + static_cast<std::ptrdiff_t>(have[i]), p.begin());
                    have[i] -= size;
                    if (::write(fds_[i], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
                }
            }
        }
    }

    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One exchange on a plain descriptor: the command written, the reply read until it is whole.
void raw_exchange(int fd) {
    std::array<std::uint8_t, 64> buffer{};
    if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
        throw std::runtime_error("raw write failed");
    std::size_t have = 0;
    while (have < 3 || have < buffer[2] + 4u) {
        const auto got = ::read(fd, buffer.data() + have, buffer.size() - have);
        if (got <= 0) throw std::runtime_error("raw read failed");
        have += static_cast<std::size_t>(got);
    }
}

void link_exchange() {
    std::array<std::uint8_t, 64> buffer{};
    if (link_write(command.data(), static_cast<std::int32_t>(command.size()), 1000) != 0 ||
        link_read(buffer.data(), 64, 1000) != static_cast<std::int32_t>(reply.size()))
        throw std::runtime_error("link exchange failed");
}

void measure(const char* name, int raw_fd) {
    constexpr int kRounds = 41, kBatch = 300, kCounted = 2000;
    for (int i = 0; i < 200; ++i) raw_exchange(raw_fd), link_exchange();
    const auto pair = bench::paired(
        kRounds, kBatch, [&] { raw_exchange(raw_fd); }, [] { link_exchange(); });
    syscall_counter::Counts calls;
    {
        syscall_counter::Counting counting;
        for (int i = 0; i < kCounted; ++i) link_exchange();
        calls = counting.counts();
    }
    const double per = static_cast<double>(calls.total()) / kCounted;
    std::printf(
        "%s: raw write and read %.1f us, link %.1f us, ratio %.2f; %.2f system calls an exchange "
        "(%.2f writes, %.2f reads, %.2f polls, %.2f other)\n",
        name, pair.a_ns / 1e3, pair.b_ns / 1e3, pair.ratio(), per, static_cast<double>(calls.writes) / kCounted,
        static_cast<double>(calls.reads) / kCounted, static_cast<double>(calls.polls) / kCounted,
        static_cast<double>(calls.flushes + calls.controls) / kCounted);
    const std::string key = std::string("link.") + name;
    bench::figure(key + ".raw_us", pair.a_ns / 1e3, 1);
    bench::figure(key + ".link_us", pair.b_ns / 1e3, 1);
    bench::figure(key + ".ratio", pair.ratio(), 2);
    bench::figure(key + ".syscalls", per, 2);
}

void serial() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("pty");
    const std::string slave = ::ptsname(master);
    // The plain descriptor is opened first: once the link holds the port, it is exclusive.
    const int plain = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    termios settings{};
    if (plain < 0 || ::tcgetattr(plain, &settings) != 0) throw std::runtime_error("cannot open " + slave);
    ::cfmakeraw(&settings);
    ::tcsetattr(plain, TCSANOW, &settings);
    ::setenv("PELLAM_LINK", ("serial:" + slave).c_str(), 1);
    if (link_init() != 0) throw std::runtime_error("the serial link did not open");
    Responder responder;
    responder.serve({master});
    measure("serial", plain);
    responder.stop();
    ::close(plain);
    ::close(master);
}

int accept_one(int listener) {
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, 3000) != 1) throw std::runtime_error("nobody connected");
    return ::accept(listener, nullptr, nullptr);
}

void tcp() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 2) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot listen on the loopback interface");
    const int on = 1;
    const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(plain, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect");
    ::setsockopt(plain, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int plain_peer = accept_one(listener);
    ::setenv("PELLAM_LINK", ("tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port))).c_str(), 1);
    if (link_init() != 0) throw std::runtime_error("the tcp link did not open");
    const int link_peer = accept_one(listener);
    for (const int fd : {plain_peer, link_peer}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Responder responder;
    responder.serve({plain_peer, link_peer});
    measure("tcp", plain);
    responder.stop();
    for (const int fd : {plain, plain_peer, link_peer, listener}) ::close(fd);
}

}  // namespace

int main() {
    try {
        serial();
        tcp();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "talvex_link_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
