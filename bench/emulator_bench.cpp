// What a frame costs the emulated reader: the allocations it makes in the steady state, counted
// by an allocator put in the C library's place, in process (the reader alone and behind the link
// library, out= file watched) and in talvex-emulator (the same allocator preloaded); and the time
// of a frame in a field of 1 card against a field of 100, measured in turn in one loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "bench_support.hpp"
#include "emulator/image.hpp"
#include "emulator/reader.hpp"
#include "emulator/type4.hpp"
#include "pellam.h"

extern char** environ;

namespace {

using bench::Bytes;
using Frames = std::vector<Bytes>;

constexpr std::size_t kFieldLarge = 100;

Bytes uid_of(std::size_t i) {
    return {0x5A, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i),
            static_cast<std::uint8_t>(0x40 + i % 7)};
}

// The target first, then blank cards that answer the same activation until the field holds n.
std::vector<cardimage::Image> field_images(std::size_t n) {
    std::vector<cardimage::Image> images{bench::blank_1k()};
    for (std::size_t i = 1; i < n; ++i) images.push_back(bench::blank_1k(uid_of(i)));
    return images;
}

// Wake-up, anticollision and select of the card that wins, a dump of all sixteen sectors and one
// write, then a halt: the frames a session repeats.
Frames dump_cycle(const Bytes& serial) {
    Frames frames{bench::frame(0x41, {0x52}), bench::frame(0x42, {0x00}), bench::frame(0x43, serial)};
    for (std::uint8_t sector = 0; sector < 16; ++sector) {
        const auto first = static_cast<std::uint8_t>(sector * 4);
        frames.push_back(bench::frame(0x73, {0x60, first, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
        for (std::uint8_t b = 0; b < 4; ++b)
            frames.push_back(bench::frame(0x46, {static_cast<std::uint8_t>(first + b)}));
        if (sector == 0)
            frames.push_back(bench::frame(0x47, {1, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C,
                                                 0x3C, 0x3C, 0x3C, 0x3C, 0x3C}));
    }
    frames.push_back(bench::frame(0x45, {}));
    return frames;
}

// Asks an exchange function for the serial the anticollision settles on, and leaves that card
// halted, as the cycle leaves it.
template <class Exchange>
Bytes winning_serial(Exchange&& exchange) {
    exchange(bench::frame(0x41, {0x52}));
    const Bytes reply = exchange(bench::frame(0x42, {0x00}));
    if (reply.size() != 8 || reply[1] != 0) throw std::runtime_error("no card answered the anticollision");
    const Bytes serial(reply.begin() + 3, reply.begin() + 7);
    exchange(bench::frame(0x43, serial));
    exchange(bench::frame(0x45, {}));
    return serial;
}

struct InProcess {
    emulator::Reader reader;
    Frames cycle;
    std::array<std::uint8_t, emulator::Reader::max_reply_frame> reply{};

    explicit InProcess(std::size_t cards) {
        for (const auto& image : field_images(cards)) reader.place(emulator::make_card(image));
        cycle = dump_cycle(winning_serial([&](const Bytes& f) { return *reader.exchange(f); }));
        run_cycle();
    }
    void run_cycle() {
        for (const auto& f : cycle)
            if (reader.exchange(f, reply) == 0 || reply[1] != 0)
                throw std::runtime_error("a frame of the cycle failed");
    }
    void read_frame() { reader.exchange(cycle[cycle.size() - 2], reply); }
};

// A session with an ISO/IEC 14443-4 card whose ATS declares 16-byte frames, through a RATS that
// declares the same for the reader: a long UPDATE BINARY goes in chained I-blocks and waits
// through S(WTX), a long READ BINARY comes back chained, then a deselect.
struct BlockProtocol {
    emulator::Reader reader;
    Frames cycle;
    std::array<std::uint8_t, emulator::Reader::max_reply_frame> reply{};

    BlockProtocol() {
        reader.place(std::make_shared<emulator::Type4Card>(Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0x0344,
                                                           0x20, Bytes(128, 0), std::vector<bool>{},
                                                           Bytes{0x05, 0x70, 0x80, 0x70, 0x02}));
        Bytes update{0x00, 0xD6, 0x00, 0x02, 55};
        update.resize(5 + 55, 0x5A);
        cycle = {bench::frame(0x41, {0x52}),
                 bench::frame(0x74, {0x93, 0x20}),
                 bench::frame(0x75, {0x93, 0x88, 0x04, 0x11, 0x22}),
                 bench::frame(0x74, {0x95, 0x20}),
                 bench::frame(0x75, {0x95, 0x33, 0x44, 0x55, 0x66}),
                 bench::frame(0x7A, {0x00}),
                 bench::frame(0x7D, {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00}),
                 bench::frame(0x7D, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x04}),
                 bench::frame(0x7D, update),
                 bench::frame(0x7D, {0x00, 0xB0, 0x00, 0x00, 58}),
                 bench::frame(0x7B, {0x00})};
        run_cycle();
    }
    void run_cycle() {
        for (const auto& f : cycle)
            if (reader.exchange(f, reply) == 0 || reply[1] != 0)
                throw std::runtime_error("a frame of the block protocol cycle failed");
    }
};

// Allocating calls per frame over cycles of frames, after one cycle to settle.
template <class RunCycle>
double allocations_per_frame(std::size_t frames_per_cycle, RunCycle&& run_cycle) {
    constexpr int kCycles = 200;
    run_cycle();
    const long before = alloc_counter::count();
    for (int i = 0; i < kCycles; ++i) run_cycle();
    return static_cast<double>(alloc_counter::count() - before) / static_cast<double>(kCycles * frames_per_cycle);
}

// ---- the link library's emulator driver -----------------------------------------------------

struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("talvex-emulator-bench-" + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The emulator driver's options for a field of n cards in image files, with an out= file that
// lists a card not in the field, so that it is watched and takes nothing out.
std::string driver_options(const Folder& folder, std::size_t n) {
    std::string cards;
    const auto images = field_images(n);
    for (std::size_t i = 0; i < images.size(); ++i) {
        const auto file = folder.path / ("card" + std::to_string(i) + ".mfd");
        cardimage::save(images[i], file, cardimage::Format::Raw);
        cards += (i ? ";" : "") + file.string();
    }
    const auto out = folder.path / "out";
    std::ofstream(out) << "0102030405060708\n";
    // The steady state: a file written some time ago, which the driver need not read again.
    std::filesystem::last_write_time(out, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10));
    return "cards=" + cards + ",out=" + out.string();
}

Bytes link_exchange(const Bytes& f) {
    std::array<std::uint8_t, 64> reply{};
    if (link_write(f.data(), static_cast<std::int32_t>(f.size()), 1000) != 0) return {};
    const auto n = link_read(reply.data(), static_cast<std::int32_t>(reply.size()), 1000);
    return n > 0 ? Bytes(reply.begin(), reply.begin() + n) : Bytes{};
}

double link_allocations_per_frame(const Folder& folder) {
    ::setenv("PELLAM_LINK", ("emulator:" + driver_options(folder, 1)).c_str(), 1);
    if (link_init() != 0) throw std::runtime_error("the emulator driver did not open");
    const Frames cycle = dump_cycle(winning_serial(link_exchange));
    std::array<std::uint8_t, 64> reply{};
    return allocations_per_frame(cycle.size(), [&] {
        for (const auto& f : cycle) {
            link_write(f.data(), static_cast<std::int32_t>(f.size()), 1000);
            if (link_read(reply.data(), 64, 1000) <= 0 || reply[1] != 0) throw std::runtime_error("a frame failed");
        }
    });
}

// ---- talvex-emulator, with the counting allocator preloaded -----------------------------------

class EmulatorProcess {
  public:
    EmulatorProcess(const std::string& options, const std::filesystem::path& count_file) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> env{std::string("LD_PRELOAD=") + TALVEX_ALLOC_SHIM,
                                     "TALVEX_ALLOC_COUNT_FILE=" + count_file.string()};
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = TALVEX_EMULATOR, tcp = "--tcp", port = "0", opts = options;
        std::array<char*, 5> argv{program.data(), tcp.data(), port.data(), opts.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) throw std::runtime_error("cannot start talvex-emulator");
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const auto colon = line.rfind(':');
        if (colon == std::string::npos) throw std::runtime_error("talvex-emulator printed no address");
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1))));
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to talvex-emulator");
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    // Stops the emulator and waits for it, so that its count is written.
    void stop() {
        ::close(fd_);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    Bytes exchange(const Bytes& f) {
        if (::write(fd_, f.data(), f.size()) != static_cast<ssize_t>(f.size())) return {};
        Bytes reply(3);
        std::size_t have = 0;
        while (have < reply.size()) {
            const auto got = ::read(fd_, reply.data() + have, reply.size() - have);
            if (got <= 0) return {};
            have += static_cast<std::size_t>(got);
            if (have == 3) reply.resize(4u + reply[2]);
        }
        return reply;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Allocating calls of talvex-emulator's whole run for a number of dump cycles.
long emulator_process_allocations(const std::string& options, const Folder& folder, int cycles) {
    const auto count_file = folder.path / "count";
    EmulatorProcess emulator(options, count_file);
    const Frames cycle = dump_cycle(winning_serial([&](const Bytes& f) { return emulator.exchange(f); }));
    for (int i = 0; i < cycles; ++i)
        for (const auto& f : cycle)
            if (emulator.exchange(f).size() < 4) throw std::runtime_error("talvex-emulator did not answer");
    emulator.stop();
    long count = -1;
    std::ifstream(count_file) >> count;
    return count;
}

}  // namespace

int main() {
    try {
        InProcess one(1), many(kFieldLarge);
        const std::size_t frames = one.cycle.size();
        std::printf("emulated reader, a dump cycle of %zu frames (activation, 16 authentications, 64 reads, a write)\n",
                    frames);
        const double in_reader = allocations_per_frame(frames, [&] { one.run_cycle(); });
        const double in_reader_many = allocations_per_frame(frames, [&] { many.run_cycle(); });
        std::printf("  allocations a frame, in process: %g (1 card), %g (%zu cards)\n", in_reader, in_reader_many,
                    kFieldLarge);
        bench::figure("emulator.alloc_per_frame.reader", in_reader);
        bench::figure("emulator.alloc_per_frame.reader_100", in_reader_many);

        BlockProtocol blocks;
        const double in_blocks = allocations_per_frame(blocks.cycle.size(), [&] { blocks.run_cycle(); });
        std::printf("  allocations a frame, ISO/IEC 14443-4 session (chained both ways, WTX): %g\n", in_blocks);
        bench::figure("emulator.alloc_per_frame.blocks", in_blocks);

        Folder folder;
        const double through_link = link_allocations_per_frame(folder);
        std::printf("  allocations a frame, through link_write and link_read (cards=, out=): %g\n", through_link);
        bench::figure("emulator.alloc_per_frame.link", through_link);

        const auto options = driver_options(folder, 1);
        constexpr int kShort = 20, kLong = 120;
        const long a = emulator_process_allocations(options, folder, kShort);
        const long b = emulator_process_allocations(options, folder, kLong);
        const double in_device =
            a < 0 || b < 0 ? -1 : static_cast<double>(b - a) / static_cast<double>((kLong - kShort) * frames);
        std::printf(
            "  allocations a frame, talvex-emulator --tcp (cards=, out=): %g (runs of %d and %d cycles: %ld, %ld)\n",
            in_device, kShort, kLong, a, b);
        bench::figure("emulator.alloc_per_frame.device", in_device);

        constexpr int kRounds = 41, kBatch = 400;
        const auto read = bench::paired(
            kRounds, kBatch, [&] { one.read_frame(); }, [&] { many.read_frame(); });
        std::printf("  a block read frame: %.0f ns (1 card), %.0f ns (%zu cards), ratio %.2f\n", read.a_ns, read.b_ns,
                    kFieldLarge, read.ratio());
        const auto cycle = bench::paired(
            kRounds, 10, [&] { one.run_cycle(); }, [&] { many.run_cycle(); });
        std::printf("  a frame of the dump cycle: %.0f ns (1 card), %.0f ns (%zu cards), ratio %.2f\n",
                    cycle.a_ns / static_cast<double>(frames), cycle.b_ns / static_cast<double>(frames), kFieldLarge,
                    cycle.ratio());
        bench::figure("emulator.read_ns.1", read.a_ns, 0);
        bench::figure("emulator.read_ns.100", read.b_ns, 0);
        bench::figure("emulator.read_ratio_100", read.ratio(), 2);
        bench::figure("emulator.cycle_frame_ns.1", cycle.a_ns / static_cast<double>(frames), 0);
        bench::figure("emulator.cycle_frame_ns.100", cycle.b_ns / static_cast<double>(frames), 0);
        bench::figure("emulator.cycle_ratio_100", cycle.ratio(), 2);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "talvex_emulator_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
