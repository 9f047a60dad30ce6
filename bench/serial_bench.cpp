// The cost of the serial driver: the median round trip of one exchange through serial: on a
// pseudo-terminal, against a plain write and read of the same bytes on the same pseudo-terminal
// with nothing in between. A thread on the master side plays a reader that answers at once.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pellam.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame(std::uint8_t first, std::uint8_t code, const Bytes& data) {
    Bytes f{first, code, static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    std::uint8_t x = 0;
    for (auto b : f) x ^= b;
    f.push_back(static_cast<std::uint8_t>(~x));
    return f;
}

const Bytes command = frame(0x00, 0x61, {0x00, 0x10});  // read 16 bytes of EEPROM
const Bytes reply = frame(0x00, 0x00, Bytes(16, 0xA5));

// The reader's side: takes each command by its length byte and answers with the reply.
class Responder {
public:
    Responder() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("pty");
        slave_ = ::ptsname(master_);
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        ::close(master_);
    }
    const std::string& slave() const { return slave_; }

private:
    void run() {
        Bytes pending;
        std::array<std::uint8_t, 256> chunk{};
        while (!stop_) {
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, 50) != 1) continue;
            const auto got = ::read(master_, chunk.data(), chunk.size());
            if (got <= 0) continue;  // no slave open yet
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + got);
            while (pending.size() >= 3 && pending.size() >= pending[2] + 4u) {
                pending.erase(pending.begin(), pending.begin() + pending[2] + 4);
                if (::write(master_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
            }
        }
    }

    int master_ = -1;
    std::string slave_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int g_plain = -1;

void plain_write_and_read(benchmark::State& state) {
    std::array<std::uint8_t, 64> buffer{};
    for (auto _ : state) {
        if (::write(g_plain, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
            state.SkipWithError("write failed");
            break;
        }
        std::size_t have = 0;
        while (have < 3 || have < buffer[2] + 4u) {
            const auto got = ::read(g_plain, buffer.data() + have, buffer.size() - have);
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
        }
        benchmark::DoNotOptimize(buffer);
    }
}

void serial_link_exchange(benchmark::State& state) {
    std::array<std::uint8_t, 64> buffer{};
    for (auto _ : state) {
        if (link_write(command.data(), static_cast<std::int32_t>(command.size()), 1000) != 0 ||
            link_read(buffer.data(), 64, 1000) != static_cast<std::int32_t>(reply.size())) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(buffer);
    }
}

// Shows the usual table and keeps each benchmark's median time per round trip.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    Responder responder;
    // The plain descriptor is opened first: once the link holds the port, it is exclusive.
    g_plain = ::open(responder.slave().c_str(), O_RDWR | O_NOCTTY);
    termios settings{};
    if (g_plain < 0 || ::tcgetattr(g_plain, &settings) != 0) {
        std::fprintf(stderr, "cannot open %s\n", responder.slave().c_str());
        return 1;
    }
    ::cfmakeraw(&settings);
    ::tcsetattr(g_plain, TCSANOW, &settings);
    ::setenv("PELLAM_LINK", ("serial:" + responder.slave()).c_str(), 1);
    if (link_init() != 0) return 1;

    benchmark::RegisterBenchmark("plain_write_and_read", plain_write_and_read)->Repetitions(9)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("serial_link_exchange", serial_link_exchange)->Repetitions(9)->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto plain = reporter.medians.find("plain_write_and_read");
    const auto link = reporter.medians.find("serial_link_exchange");
    if (plain != reporter.medians.end() && link != reporter.medians.end() && plain->second > 0) {
        std::printf("median round trip: plain %.1f us, serial link %.1f us, overhead ratio %.2f\n",
                    plain->second / 1e3, link->second / 1e3, link->second / plain->second);
    }
    ::close(g_plain);
    return 0;
}
