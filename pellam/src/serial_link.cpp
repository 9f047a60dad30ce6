// The serial driver: a reader on a serial port, usually a USB-serial bridge (/dev/ttyUSB*,
// /dev/ttyACM*), in raw mode, 8 data bits, no parity, one stop bit, no flow control.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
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

constexpr std::array<std::pair<unsigned, speed_t>, 13> baud_rates{{
    {1200, B1200},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {921600, B921600},
    {1000000, B1000000},
}};

std::string reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

class SerialLink final : public StreamLink {
  public:
    SerialLink(std::string path, speed_t speed) : path_(std::move(path)), speed_(speed) {}
    ~SerialLink() override { close_now(); }
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

  private:
    int open_device(std::string& error) override {
        const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = reason("cannot open " + path_, errno);
            return -1;
        }
        // Two programs talking to one reader would take each other's replies. The lock keeps
        // out every other user of this library, the exclusive mode every other opener but root.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error =
                errno == EWOULDBLOCK ? path_ + " is in use by another program" : reason("cannot lock " + path_, errno);
            ::close(fd);
            return -1;
        }
        termios settings{};
        if (::tcgetattr(fd, &settings) != 0) {
            error = reason(path_ + " is not a serial port", errno);
            ::close(fd);
            return -1;
        }
        // Given back on close: a port is often a terminal that others use in their own mode.
        found_ = settings;
        ::cfmakeraw(&settings);
        settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        settings.c_cflag |= CS8 | CLOCAL | CREAD;
        settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        // A read returns as soon as a byte is there, or after VTIME tenths of a second with
        // none: the read itself waits for the reply, and no poll is needed before it. The port
        // is opened without waiting for a carrier, then made blocking for that.
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = static_cast<cc_t>(tenths_);
        if (::cfsetispeed(&settings, speed_) != 0 || ::cfsetospeed(&settings, speed_) != 0 ||
            ::tcsetattr(fd, TCSANOW, &settings) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
            error = reason("cannot set up " + path_, errno);
            ::close(fd);
            return -1;
        }
        settings_ = settings;
        ::ioctl(fd, TIOCEXCL);
        ::tcflush(fd, TCIOFLUSH);
        return fd;
    }

    long read_until(int fd, std::span<std::uint8_t> room, std::chrono::steady_clock::time_point deadline) override {
        using Clock = std::chrono::steady_clock;
        while (true) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (!wait_at_most(fd, left <= 0 ? 0 : static_cast<int>(std::min<long long>(255, (left + 99) / 100))))
                return -1;
            const auto started = Clock::now();
            const auto got = ::read(fd, room.data(), room.size());
            if (got != 0) return got;
            // No byte: the time ran out, or the port hung up, which answers at once. A read
            // that waits cannot end before half its time without a byte unless it hung up.
            if (tenths_ > 0 && Clock::now() - started < std::chrono::milliseconds(tenths_ * 50)) return 0;
            if (tenths_ == 0 || Clock::now() >= deadline) {
                errno = EAGAIN;
                return -1;
            }
        }
    }

    // Sets how long a read waits, in tenths of a second; a system call only when it changes.
    bool wait_at_most(int fd, int tenths) {
        if (tenths == tenths_) return true;
        settings_.c_cc[VTIME] = static_cast<cc_t>(tenths);
        if (::tcsetattr(fd, TCSANOW, &settings_) != 0) return false;
        tenths_ = tenths;
        return true;
    }

    // Whatever the port holds, read without waiting; false when the port is gone.
    bool discard_input(int fd) override {
        ::tcflush(fd, TCIFLUSH);
        const int tenths = tenths_;
        if (!wait_at_most(fd, 0)) return false;
        std::array<std::uint8_t, 256> scratch;
        long got = 0;
        while ((got = ::read(fd, scratch.data(), scratch.size())) > 0 || (got < 0 && errno == EINTR)) {
        }
        return got == 0 && wait_at_most(fd, tenths);
    }

    void close_device(int fd) override {
        // The exclusive mode outlives this descriptor when another one keeps the port open (as
        // the emulator's pseudo-terminal does); lift it so that a reset can open the port again.
        ::ioctl(fd, TIOCNXCL);
        ::tcsetattr(fd, TCSANOW, &found_);
        ::close(fd);
    }

    std::string path_;
    speed_t speed_;
    termios settings_{};
    termios found_{};  // the port's settings before it was opened
    int tenths_ = 10;  // VTIME: the time-out of one read, as the commands' time-out of 1000 ms needs
};

// "DEVICE" or "DEVICE:BAUD". Device names may hold colons themselves (/dev/serial/by-path/...),
// so only digits after the last colon are taken for a baud rate.
bool parse(std::string_view options, std::string& path, speed_t& speed, std::string& error) {
    unsigned baud = 115200;
    std::string_view baud_text = "115200";
    path = std::string(options);
    if (const auto colon = options.rfind(':'); colon != std::string_view::npos) {
        const auto text = options.substr(colon + 1);
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
            if (std::from_chars(text.data(), text.data() + text.size(), baud).ec != std::errc{}) baud = 0;
            baud_text = text;
            path = std::string(options.substr(0, colon));
        }
    }
    if (path.empty()) {
        error = "the serial driver needs the device, as in serial:/dev/ttyUSB0";
        return false;
    }
    for (const auto& [rate, code] : baud_rates) {
        if (rate == baud) {
            speed = code;
            return true;
        }
    }
    error = "the serial driver does not know the baud rate " + std::string(baud_text);
    return false;
}

}  // namespace

std::unique_ptr<Link> open_serial_link(std::string_view options, std::string& error) {
    std::string path;
    speed_t speed{};
    if (!parse(options, path, speed, error)) return nullptr;
    auto link = std::make_unique<SerialLink>(std::move(path), speed);
    if (!link->open(error)) return nullptr;
    return link;
}

}  // namespace pellam
