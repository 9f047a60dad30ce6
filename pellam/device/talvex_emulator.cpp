// talvex-emulator: the emulated reader served on a pseudo-terminal or on a TCP port of the
// loopback interface, so that an application reaches it through the serial or tcp driver across
// a real process boundary, as it would reach a reader on a USB-serial bridge or behind a
// serial-to-Ethernet server.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "emulator/emulator_link.hpp"
#include "log.hpp"
#include "manpage.hpp"
#include "stream_link.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A command frame whose bytes stop arriving before its length byte is satisfied is dropped after
// this pause, as a reader's receiver gives up on a broken frame; otherwise the next frame would
// be read as its tail and the link would never line up again.
constexpr int frame_gap_ms = 100;
// How long a reply may wait for room on the device before it is dropped.
constexpr int reply_write_ms = 1000;

int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(g_stop_pipe[1], &byte, 1);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "talvex-emulator: %s\n", what.c_str());
    std::exit(1);
}

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Waits for fd (or, with fd -1, only for the stop signal) for at most timeout_ms.
enum class Wait { ready, timed_out, stopped };
Wait wait_for(int fd, short events, int timeout_ms) {
    std::array<pollfd, 2> entries{{{g_stop_pipe[0], POLLIN, 0}, {fd, events, 0}}};
    while (true) {
        const int ready = ::poll(entries.data(), fd < 0 ? 1 : 2, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (entries[0].revents) return Wait::stopped;
        return ready > 0 ? Wait::ready : Wait::timed_out;
    }
}

// Writes all of bytes; false when the device is gone or has no room for too long.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // SIGPIPE is ignored, so a peer that has gone away shows here as an error.
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (wait_for(fd, POLLOUT, reply_write_ms) != Wait::ready) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Takes command frames from a stream as their bytes come, by the length byte of each. The bytes
// wait in one buffer of fixed size: a frame costs no allocation.
class FrameAssembler {
  public:
    static constexpr std::size_t chunk_size = 512;

    // Where the next bytes from the stream go: room for a whole chunk.
    std::span<std::uint8_t, chunk_size> room() noexcept {
        compact();
        return std::span<std::uint8_t, chunk_size>(buffer_.data() + end_, chunk_size);
    }

    // Takes the count bytes just read into room(); calls on_frame for each whole frame among them.
    template <typename OnFrame>
    void add(std::size_t count, OnFrame&& on_frame) {
        end_ += count;
        while (end_ - start_ >= pellam::frame_header_size) {
            const auto size = pellam::frame_size(buffer_[start_ + 2]);
            if (end_ - start_ < size) break;
            const std::span<const std::uint8_t> frame(buffer_.data() + start_, size);
            start_ += size;
            if (!on_frame(frame)) return;
        }
        last_byte_ = Clock::now();
    }
    // Milliseconds until a partial frame is given up, or -1 when none is pending.
    int gap_left_ms() const {
        if (start_ == end_) return -1;
        const auto left = last_byte_ + std::chrono::milliseconds(frame_gap_ms) - Clock::now();
        return static_cast<int>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    void clear() noexcept { start_ = end_ = 0; }

  private:
    // What waits is less than one frame, so moving it to the front leaves room for a chunk.
    void compact() noexcept {
        if (start_ == 0) return;
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= start_;
        start_ = 0;
    }

    std::array<std::uint8_t, pellam::largest_frame + chunk_size> buffer_{};
    std::size_t start_ = 0, end_ = 0;
    Clock::time_point last_byte_{};
};

class Server {
  public:
    Server(std::unique_ptr<pellam::Link> reader, int delay_ms) : reader_(std::move(reader)), delay_ms_(delay_ms) {}

    // Serves one stream until it ends (false) or the stop signal comes (true).
    bool serve(int fd, int listener = -1) {
        assembler_.clear();
        while (true) {
            std::array<pollfd, 3> entries{{{g_stop_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}, {listener, POLLIN, 0}}};
            const int ready = ::poll(entries.data(), listener < 0 ? 2 : 3, assembler_.gap_left_ms());
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) fail(system_error("poll"));
            if (entries[0].revents) return true;
            if (ready == 0) {
                assembler_.clear();
                continue;
            }
            if (listener >= 0 && entries[2].revents) return false;  // a newer connection replaces this one
            if (!entries[1].revents) continue;
            const auto room = assembler_.room();
            const auto got = ::read(fd, room.data(), room.size());
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (got <= 0) return false;
            bool stopped = false;
            assembler_.add(static_cast<std::size_t>(got), [&](std::span<const std::uint8_t> frame) {
                stopped = !answer(fd, frame);
                return !stopped;
            });
            if (stopped) return true;
        }
    }

  private:
    // Hands one frame to the reader and sends its reply, if it has one; false once stopped.
    bool answer(int fd, std::span<const std::uint8_t> frame) {
        if (reader_->write(frame, 0) != 0) return true;
        const auto size = reader_->read(reply_, 0);
        if (size < 0) return true;  // a frame the reader cannot parse gets no answer
        if (delay_ms_ > 0 && wait_for(-1, 0, delay_ms_) == Wait::stopped) return false;
        write_all(fd, {reply_.data(), static_cast<std::size_t>(size)});
        return true;
    }

    std::unique_ptr<pellam::Link> reader_;
    int delay_ms_;
    FrameAssembler assembler_;
    std::array<std::uint8_t, pellam::largest_frame> reply_{};
};

// The pseudo-terminal: the emulator keeps the master and one descriptor of the slave, so that the
// device lives on while applications close and reopen it.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
};

Pty open_pty() {
    Pty pty;
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty.master < 0 || ::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0)
        fail(system_error("cannot make a pseudo-terminal"));
    const char* name = ::ptsname(pty.master);
    if (!name) fail(system_error("cannot name the pseudo-terminal"));
    pty.path = name;
    pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0) fail(system_error("cannot open " + pty.path));
    // Raw from the start: a cooked terminal would echo every reply back to the emulator as input.
    termios settings{};
    ::tcgetattr(pty.slave, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(pty.slave, TCSANOW, &settings);
    return pty;
}

// A symbolic link that names the pseudo-terminal under a fixed name, so that a reset finds the
// device again after the emulator was restarted on another pseudo-terminal.
class NameLink {
  public:
    NameLink(std::filesystem::path name, const std::string& target) : name_(std::move(name)) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(name_, error);
        if (std::filesystem::exists(status) && !std::filesystem::is_symlink(status))
            fail(name_.string() + " exists and is not a symbolic link; not replacing it");
        // Made beside the name and renamed over it, so that the name never points nowhere. The
        // temporary name is new (symlink() never replaces), so no file of anyone else's goes.
        std::string temporary;
        for (unsigned attempt = 0;; ++attempt) {
            temporary = name_.string() + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".new";
            if (::symlink(target.c_str(), temporary.c_str()) == 0) break;
            if (errno != EEXIST || attempt == 1000) fail(system_error("cannot make the link " + name_.string()));
        }
        std::filesystem::rename(temporary, name_, error);
        if (error) {
            ::unlink(temporary.c_str());
            fail("cannot make the link " + name_.string() + ": " + error.message());
        }
        target_ = target;
    }
    ~NameLink() {
        std::error_code error;
        if (std::filesystem::read_symlink(name_, error) == target_) std::filesystem::remove(name_, error);
    }
    NameLink(const NameLink&) = delete;
    NameLink& operator=(const NameLink&) = delete;

  private:
    std::filesystem::path name_;
    std::filesystem::path target_;
};

int listen_on_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(system_error("socket"));
    const int on = 1;
    // A restarted emulator takes its port back at once, while the old connections wind down.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
        fail(system_error("cannot listen on 127.0.0.1 port " + std::to_string(port)));
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

int serve_tcp(Server& server, std::uint16_t port) {
    const int listener = listen_on_loopback(port);
    std::printf("127.0.0.1:%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    while (true) {
        if (wait_for(listener, POLLIN, -1) == Wait::stopped) break;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) continue;
        // One application at a time, as a serial-to-Ethernet server allows: a newer connection
        // (an application that reset its link) takes over from the one before.
        const bool stopped = server.serve(client, listener);
        ::close(client);
        if (stopped) break;
    }
    ::close(listener);
    return 0;
}

int serve_pty(Server& server, const std::optional<std::filesystem::path>& name) {
    const Pty pty = open_pty();
    std::optional<NameLink> link;
    if (name) link.emplace(*name, pty.path);
    std::printf("%s\n", pty.path.c_str());
    std::fflush(stdout);
    // The emulator's own slave descriptor keeps the master from ever seeing a hang-up, so the
    // stream ends only on the stop signal.
    while (!server.serve(pty.master)) {
    }
    ::close(pty.slave);
    ::close(pty.master);
    return 0;
}

void install_stop_signals() {
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) fail(system_error("pipe"));
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// The help and the manual page are both made from these, so that they say the same.
constexpr char synopsis[] = "talvex-emulator [--tcp PORT | --link NAME] [--delay MS] [OPTIONS]";
constexpr char summary[] = "the emulated TALVEX reader on a pseudo-terminal or a loopback TCP port";
constexpr char description[] =
    "Serves the emulated reader on a pseudo-terminal (the default) or on a TCP port of 127.0.0.1,\n"
    "and prints the device to open on one line: the pseudo-terminal's path, or 127.0.0.1:PORT.\n"
    "It serves until SIGTERM or SIGINT and then exits with status 0; a wrong command line exits 2.";
struct Argument {
    const char* term;
    const char* text;
};
constexpr Argument arguments[] = {
    {"OPTIONS", "the emulator driver's options, as after 'emulator:' in PELLAM_LINK (default: demo)"},
    {"--tcp PORT", "serve on this port of 127.0.0.1 (0: any free port)"},
    {"--link NAME", "also name the pseudo-terminal by this symbolic link, kept across restarts"},
    {"--delay MS", "send every reply this many milliseconds late"},
    {"-h, --help", "print this help"},
    {"--version", "print the emulator's version"},
};
constexpr char examples[] =
    "Examples:\n"
    "  talvex-emulator --link ./reader demo,cards=card.mfd &\n"
    "  PELLAM_LINK=serial:./reader talvex scan\n"
    "  talvex-emulator --tcp 4001 &\n"
    "  PELLAM_LINK=tcp:127.0.0.1:4001 talvex scan";

std::string usage() {
    std::string text = std::string("usage: ") + synopsis + "\n" + description + "\n";
    for (const auto& entry : arguments) {
        std::string term = std::string("  ") + entry.term;
        term.resize(std::max<std::size_t>(term.size() + 2, 16), ' ');
        text += term + entry.text + "\n";
    }
    return text + "\n" + examples + "\n";
}

std::string manual_page() {
    manpage::Page page;
    page.name = "talvex-emulator";
    page.section = "1";
    page.source = std::string("talvex-emulator ") + TALVEX_EMULATOR_VERSION;
    page.summary = summary;
    page.synopsis = {synopsis, "talvex-emulator --version"};
    manpage::Section options{"OPTIONS", "", {}, examples};
    for (const auto& entry : arguments) options.entries.push_back({entry.term, entry.text});
    page.sections = {
        {"DESCRIPTION", description, {}, {}},
        options,
        {"SEE ALSO", "talvex(1); the emulator driver's options are described in the link library's README.", {}, {}}};
    return manpage::render(page);
}

[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr, "talvex-emulator: %s\n%s", why.c_str(), usage().c_str());
    std::exit(2);
}

unsigned number(std::string_view option, std::string_view text, unsigned largest) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > largest)
        refuse(std::string(option) + " needs a number from 0 to " + std::to_string(largest));
    return value;
}

// The emulator holds its cards' keys for as long as it runs, and the reader's key store holds
// those the application loads: no core file, and no other process of the user reading its memory
// (as ssh-agent does).
void hold_secrets() {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
#if defined(__linux__)
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    hold_secrets();
    // A server's warnings are its user's to see (a card image it could not write back); the
    // link library inside other programs keeps them to itself. PELLAM_LOG still chooses.
    if (!std::getenv("PELLAM_LOG")) pellam::set_log(pellam::LogLevel::warning, nullptr, nullptr);
    std::string options = "demo";
    std::optional<std::uint16_t> tcp_port;
    std::optional<std::filesystem::path> name;
    unsigned delay_ms = 0;
    bool options_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) refuse(std::string(argument) + " needs a value");
            return argv[++i];
        };
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage().c_str(), stdout);
            return 0;
        } else if (argument == "--version") {
            std::printf("talvex-emulator %s\n", TALVEX_EMULATOR_VERSION);
            return 0;
        } else if (argument == "--generate-man") {  // used by the build
            std::fputs(manual_page().c_str(), stdout);
            return 0;
        } else if (argument == "--tcp") {
            tcp_port = static_cast<std::uint16_t>(number(argument, value(), 65535));
        } else if (argument == "--link") {
            name = std::filesystem::path(std::string(value()));
        } else if (argument == "--delay") {
            delay_ms = number(argument, value(), 600000);
        } else if (argument.starts_with("-") || options_given) {
            refuse("unexpected argument '" + std::string(argument) + "'");
        } else {
            options = argument;
            options_given = true;
        }
    }
    if (tcp_port && name) refuse("--link names a pseudo-terminal and cannot go with --tcp");

    std::string error;
    auto reader = pellam::open_emulator_link(options, error);
    if (!reader) fail("cannot set up the emulated reader: " + error);
    install_stop_signals();
    Server server(std::move(reader), static_cast<int>(delay_ms));
    return tcp_port ? serve_tcp(server, *tcp_port) : serve_pty(server, name);
}
