// The serial driver: a reader on a serial port, usually a USB-serial bridge (/dev/ttyUSB*,
// /dev/ttyACM*), in raw mode, 8 data bits, no parity, one stop bit, no flow control.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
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
            error = errno == EWOULDBLOCK ? path_ + " is in use by another program" : reason("cannot lock " + path_, errno);
            ::close(fd);
            return -1;
        }
        termios settings{};
        if (::tcgetattr(fd, &settings) != 0) {
            error = reason(path_ + " is not a serial port", errno);
            ::close(fd);
            return -1;
        }
        ::cfmakeraw(&settings);
        settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        settings.c_cflag |= CS8 | CLOCAL | CREAD;
        settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        // One byte satisfies a read; with O_NONBLOCK an empty port then says "try again" and a
        // port that hung up says end of file, which a read of VMIN 0 could not tell apart.
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
        if (::cfsetispeed(&settings, speed_) != 0 || ::cfsetospeed(&settings, speed_) != 0 ||
            ::tcsetattr(fd, TCSANOW, &settings) != 0) {
            error = reason("cannot set up " + path_, errno);
            ::close(fd);
            return -1;
        }
        ::ioctl(fd, TIOCEXCL);
        ::tcflush(fd, TCIOFLUSH);
        return fd;
    }

    bool discard_input(int fd) override {
        ::tcflush(fd, TCIFLUSH);
        return drain(fd);
    }

    void close_device(int fd) override {
        // The exclusive mode outlives this descriptor when another one keeps the port open (as
        // the emulator's pseudo-terminal does); lift it so that a reset can open the port again.
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
    }

    std::string path_;
    speed_t speed_;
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
