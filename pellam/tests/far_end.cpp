#include "far_end.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace pellam_test {

namespace {

[[noreturn]] void broken(const std::string& what) { throw std::runtime_error(what + ": " + std::to_string(errno)); }

class PtyEnd final : public FarEnd {
  public:
    PtyEnd(std::filesystem::path name, std::string baud_suffix)
        : name_(std::move(name)), suffix_(std::move(baud_suffix)) {
        come_back();
    }
    ~PtyEnd() override { vanish(); }

    std::string connection() const override { return "serial:" + name_.string() + suffix_; }
    int fd() override { return master_; }
    // As an unplugged USB-serial bridge takes its device name with it.
    void vanish() override {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        std::error_code ignored;
        std::filesystem::remove(name_, ignored);
    }
    void come_back() override {
        vanish();
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) broken("pseudo-terminal");
        const auto temporary = name_.string() + ".new";
        std::filesystem::remove(temporary);
        std::filesystem::create_symlink(::ptsname(master_), temporary);
        std::filesystem::rename(temporary, name_);
    }

  private:
    std::filesystem::path name_;
    std::string suffix_;
    int master_ = -1;
};

class TcpEnd final : public FarEnd {
  public:
    TcpEnd() { come_back(); }
    ~TcpEnd() override { vanish(); }

    std::string connection() const override { return "tcp:127.0.0.1:" + std::to_string(port_); }
    int fd() override {
        if (client_ < 0) {
            pollfd entry{listener_, POLLIN, 0};
            if (::poll(&entry, 1, 2000) != 1) throw std::runtime_error("the link did not connect");
            client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client_ < 0) broken("accept");
        }
        return client_;
    }
    void reopened() override {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }
    void vanish() override {
        for (int* fd : {&client_, &listener_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    void come_back() override {
        vanish();
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            broken("listen");
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }

  private:
    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace

void FarEnd::send(const Bytes& bytes) {
    if (::write(fd(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) broken("write");
}

Bytes FarEnd::receive(std::size_t count, int timeout_ms) {
    Bytes got;
    while (got.size() < count) {
        pollfd entry{fd(), POLLIN, 0};
        if (::poll(&entry, 1, timeout_ms) != 1) break;
        std::uint8_t chunk[256];
        const auto n = ::read(fd(), chunk, std::min(sizeof chunk, count - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

bool FarEnd::quiet(int timeout_ms) {
    pollfd entry{fd(), POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 0;
}

std::unique_ptr<FarEnd> make_pty_end(const std::filesystem::path& folder, const std::string& baud_suffix) {
    return std::make_unique<PtyEnd>(folder / "reader", baud_suffix);
}

std::unique_ptr<FarEnd> make_tcp_end() { return std::make_unique<TcpEnd>(); }

Bytes reply_frame(std::uint8_t status, const Bytes& data) {
    Bytes frame(3 + data.size());
    frame[1] = status;
    frame[2] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), frame.begin() + 3);
    std::uint8_t x = 0;
    for (auto b : frame) x ^= b;
    frame.push_back(static_cast<std::uint8_t>(~x));
    return frame;
}

TempFolder::TempFolder() {
    auto pattern = (std::filesystem::temp_directory_path() / "pellam-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) broken("mkdtemp");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace pellam_test
