// What the library adds to an exchange: its own time per call against a link that answers at
// once, the emulated reader's time per exchange, and a whole 1K dump against the sum of the
// exchanges it is made of, in-process through the exports and as the command-line tool runs it.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <cardimage/image.hpp>

#include "bench_support.hpp"
#include "emulator/image.hpp"
#include "emulator/reader.hpp"
#include "pellam.h"
#include "talvex.h"

namespace {

using bench::Bytes;
using bench::Clock;

// ---- the library alone --------------------------------------------------------------------------

// Answers every read with one fixed reply: status 0 and sixteen data bytes.
struct InstantLink {
    std::array<std::uint8_t, 20> reply{0x00, 0x00, 0x10, 0x05};
    pellam_backend backend{this, &ok, &ok, &write, &read};

    InstantLink() {
        std::uint8_t folded = 0;
        for (std::size_t i = 0; i + 1 < reply.size(); ++i) folded ^= reply[i];
        reply.back() = static_cast<std::uint8_t>(~folded);
        pellam_install_backend(&backend);
    }
    ~InstantLink() { pellam_install_backend(nullptr); }
    static std::int32_t ok(void*) { return 0; }
    static std::int32_t write(void*, const std::uint8_t* bytes, std::int32_t count, std::uint32_t) {
        benchmark::DoNotOptimize(bytes[count - 1]);
        return 0;
    }
    static std::int32_t read(void* self, std::uint8_t* buffer, std::int32_t, std::uint32_t) {
        const auto& r = static_cast<InstantLink*>(self)->reply;
        std::copy(r.begin(), r.end(), buffer);
        return static_cast<std::int32_t>(r.size());
    }
};

template <class Call>
void library_call(benchmark::State& state, Call call) {
    InstantLink link;
    for (auto _ : state) benchmark::DoNotOptimize(call());
}

std::array<std::uint8_t, 64> g_out;
const std::array<std::uint8_t, 16> g_in{};
std::uint32_t g_serial;
std::uint16_t g_atq;
std::uint8_t g_sak;
std::int32_t g_value = 1;

void BM_Library_read(benchmark::State& s) {
    library_call(s, [] { return TALVEX_read(4, g_out.data()); });
}
void BM_Library_write(benchmark::State& s) {
    library_call(s, [] { return TALVEX_write(4, g_in.data()); });
}
void BM_Library_request(benchmark::State& s) {
    library_call(s, [] { return TALVEX_request(0x52, &g_atq); });
}
void BM_Library_anticoll(benchmark::State& s) {
    library_call(s, [] { return TALVEX_anticoll(0, &g_serial); });
}
void BM_Library_select(benchmark::State& s) {
    library_call(s, [] { return TALVEX_select(g_serial, &g_sak); });
}
void BM_Library_authkey(benchmark::State& s) {
    library_call(s, [] { return TALVEX_authkey(0x60, g_in.data(), 4); });
}
void BM_Library_value(benchmark::State& s) {
    library_call(s, [] { return TALVEX_value(0xC1, 4, &g_value, 5); });
}
void BM_Library_get_info(benchmark::State& s) {
    library_call(s, [] { return TALVEX_get_info(g_out.data()); });
}
void BM_Library_DSFBTrans(benchmark::State& s) {
    library_call(s, [] { return TALVEX_DSFBTrans(g_in.data(), 16, g_out.data(), &g_sak); });
}
void BM_Library_changepwd(benchmark::State& s) {
    library_call(s, [] { return TALVEX_changepwd(0, 1, g_in.data()); });
}
BENCHMARK(BM_Library_read);
BENCHMARK(BM_Library_write);
BENCHMARK(BM_Library_request);
BENCHMARK(BM_Library_anticoll);
BENCHMARK(BM_Library_select);
BENCHMARK(BM_Library_authkey);
BENCHMARK(BM_Library_value);
BENCHMARK(BM_Library_get_info);
BENCHMARK(BM_Library_DSFBTrans);
BENCHMARK(BM_Library_changepwd);

// ---- the emulated reader alone ------------------------------------------------------------------

using bench::blank_1k;
using bench::frame;

const Bytes kSelect = frame(0x43, {0xC1, 0x5A, 0x7E, 0x03});

// A reader with the card selected and sector 1 authenticated.
std::unique_ptr<emulator::Reader> ready_reader() {
    auto reader = std::make_unique<emulator::Reader>();
    reader->place(emulator::make_card(blank_1k()));
    for (const auto& f : {frame(0x41, {0x52}), frame(0x42, {0x00}), kSelect,
                          frame(0x73, {0x60, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})})
        if (!reader->exchange(f)) throw std::runtime_error("the emulated card did not activate");
    return reader;
}

void emulator_exchange(benchmark::State& state, const Bytes& command) {
    const auto reader = ready_reader();
    for (auto _ : state) benchmark::DoNotOptimize(reader->exchange(command));
}
void BM_Emulator_read(benchmark::State& s) { emulator_exchange(s, frame(0x46, {4})); }
void BM_Emulator_write(benchmark::State& s) {
    emulator_exchange(s, frame(0x47, Bytes{5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}
void BM_Emulator_get_info(benchmark::State& s) { emulator_exchange(s, frame(0x4F, {})); }
BENCHMARK(BM_Emulator_read);
BENCHMARK(BM_Emulator_write);
BENCHMARK(BM_Emulator_get_info);

// ---- a whole 1K dump ----------------------------------------------------------------------------

// The emulated reader behind the seam, timing the exchanges it carries.
struct TimedEmulatorLink {
    emulator::Reader reader;
    std::optional<Bytes> pending;
    Clock::duration in_exchanges{};
    std::uint64_t exchanges = 0;
    pellam_backend backend{this, &ok, &ok, &write, &read};

    TimedEmulatorLink() {
        reader.place(emulator::make_card(blank_1k()));
        pellam_install_backend(&backend);
    }
    ~TimedEmulatorLink() { pellam_install_backend(nullptr); }
    static std::int32_t ok(void*) { return 0; }
    static std::int32_t write(void* self, const std::uint8_t* bytes, std::int32_t count, std::uint32_t) {
        auto& link = *static_cast<TimedEmulatorLink*>(self);
        const auto start = Clock::now();
        link.pending = link.reader.exchange({bytes, static_cast<std::size_t>(count)});
        link.in_exchanges += Clock::now() - start;
        ++link.exchanges;
        return 0;
    }
    static std::int32_t read(void* self, std::uint8_t* buffer, std::int32_t capacity, std::uint32_t) {
        auto& link = *static_cast<TimedEmulatorLink*>(self);
        if (!link.pending) return -1;
        const auto n = std::min<std::size_t>(link.pending->size(), static_cast<std::size_t>(capacity));
        std::copy_n(link.pending->begin(), n, buffer);
        link.pending.reset();
        return static_cast<std::int32_t>(n);
    }
};

void report(benchmark::State& state, double exchanges_per_dump, double exchange_seconds_per_dump,
            double whole_seconds_per_dump) {
    state.counters["exchanges"] = exchanges_per_dump;
    state.counters["exchanges_us"] = exchange_seconds_per_dump * 1e6;
    state.counters["whole_over_exchanges"] = whole_seconds_per_dump / exchange_seconds_per_dump;
}

// Activation, then every sector authenticated and its four blocks read, through the exports.
void BM_Dump1K_Exports(benchmark::State& state) {
    TimedEmulatorLink link;
    std::array<std::uint8_t, 16> block{};
    const std::array<std::uint8_t, 6> key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const auto start = Clock::now();
    for (auto _ : state) {
        std::uint16_t atq;
        std::uint32_t serial;
        std::uint8_t sak;
        if (TALVEX_request(0x52, &atq) || TALVEX_anticoll(0, &serial) || TALVEX_select(serial, &sak))
            state.SkipWithError("activation failed");
        for (std::uint8_t sector = 0; sector < 16; ++sector) {
            if (TALVEX_authkey(0x60, key.data(), static_cast<std::uint8_t>(sector * 4)))
                state.SkipWithError("authentication failed");
            for (std::uint8_t b = 0; b < 4; ++b)
                if (TALVEX_read(static_cast<std::uint8_t>(sector * 4 + b), block.data()))
                    state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(block);
        (void)TALVEX_halt();
    }
    const double whole = std::chrono::duration<double>(Clock::now() - start).count();
    const double n = static_cast<double>(state.iterations());
    report(state, static_cast<double>(link.exchanges) / n, std::chrono::duration<double>(link.in_exchanges).count() / n,
           whole / n);
}
BENCHMARK(BM_Dump1K_Exports);

#ifdef TALVEX_TOOL
// Runs the tool with the given environment entries added; returns its exit status.
int run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& err_file,
             double* cpu_seconds = nullptr) {
    std::vector<std::string> environment = env;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // The child's own CPU time, user and system: what load on the machine does not inflate.
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (cpu_seconds)
        *cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This thread's CPU time in seconds.
double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The command frames of a trace: lines "pellam TIME > BYTES  bcc ok".
std::vector<Bytes> traced_commands(const std::string& path) {
    std::ifstream in(path);
    std::vector<Bytes> frames;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string who, time, direction;
        if (!(words >> who >> time >> direction) || who != "pellam" || direction != ">") continue;
        Bytes f;
        std::string hex;
        while (words >> hex && hex.size() == 2) f.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
        frames.push_back(std::move(f));
    }
    return frames;
}

// `talvex dump` of a 1K image file as its own process, against the sum of the emulated reader's
// time for exactly the frames that dump sends, replayed to the same card.
void BM_Dump1K_Tool(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("talvex-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto card = (dir / "card.mfd").string();
    const auto errors = (dir / "stderr").string();
    cardimage::save(blank_1k(), card, cardimage::Format::Raw);
    const std::vector<std::string> args{TALVEX_TOOL, "dump"};
    if (run_tool(args, {"PELLAM_LINK=emulator:cards=" + card + ",trace=keys"}, errors) != 0)
        state.SkipWithError("the traced dump failed");
    const auto commands = traced_commands(errors);

    // The tool's run and the replay of its frames in turn, so that a change of load falls on both.
    constexpr int kReplays = 20;
    Clock::duration whole{}, replayed{};
    for (auto _ : state) {
        const auto run = Clock::now();
        if (run_tool(args, {"PELLAM_LINK=emulator:cards=" + card}, errors) != 0) state.SkipWithError("dump failed");
        whole += Clock::now() - run;
        for (int i = 0; i < kReplays; ++i) {
            emulator::Reader reader;
            reader.place(emulator::make_card(blank_1k()));
            const auto replay = Clock::now();
            for (const auto& f : commands) benchmark::DoNotOptimize(reader.exchange(f));
            replayed += Clock::now() - replay;
        }
    }
    const double n = static_cast<double>(state.iterations());
    report(state, static_cast<double>(commands.size()),
           std::chrono::duration<double>(replayed).count() / (n * kReplays),
           std::chrono::duration<double>(whole).count() / n);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Dump1K_Tool)->Unit(benchmark::kMillisecond);

// The tool's own time per exchange of a dump: `talvex dump -q -o FILE` of a blank 4K and of a
// blank 1K in turn, and the emulated reader's time for the frames each sends. Starting the
// process, loading the libraries and opening the link cost both runs the same, so the difference
// over the difference in exchanges is what one more exchange costs, and less the emulator's share
// it is the tool's (with the library and the link library, some tens of nanoseconds). Every time
// is CPU time (the children's from wait4, the replay's of this thread), and the figure the median
// over rounds of each round's difference, the two dumps in turn, on one core: load on the machine
// moves neither.
struct ToolDump {
    std::string card, output;
    std::vector<Bytes> commands;
    cardimage::Image image;
    std::vector<double> whole, replayed;
};

// Keeps this thread (and the programs it starts) on the last core it may run on while it lives: a
// process that the scheduler moves between cores varies by a millisecond, more than all the
// exchanges compared cost.
class OnOneCore {
  public:
    OnOneCore() {
        if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
                break;
            }
    }
    ~OnOneCore() {
        if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
    }
    OnOneCore(const OnOneCore&) = delete;
    OnOneCore& operator=(const OnOneCore&) = delete;

  private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

void BM_DumpTool_OwnTimePerExchange(benchmark::State& state) {
    const OnOneCore pinned;
    // On a memory file system where there is one: a disk's file system charges the process for
    // journalling the bigger file (the save's fsync), a cost of the output's size, not of exchanges.
    const std::filesystem::path shm = "/dev/shm";
    std::error_code ec;
    const auto base = std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0
                          ? shm
                          : std::filesystem::temp_directory_path();
    const auto dir = base / ("talvex-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto errors = (dir / "stderr").string();
    ToolDump small{(dir / "1k.mfd").string(), (dir / "1k.out.mfd").string(), {}, blank_1k(), {}, {}};
    ToolDump large{(dir / "4k.mfd").string(),
                   (dir / "4k.out.mfd").string(),
                   {},
                   bench::blank_classic(cardimage::Family::Classic4K),
                   {},
                   {}};
    for (auto* d : {&small, &large}) {
        cardimage::save(d->image, d->card, cardimage::Format::Raw);
        if (run_tool({TALVEX_TOOL, "dump"}, {"PELLAM_LINK=emulator:cards=" + d->card + ",trace=keys"}, errors) != 0)
            state.SkipWithError("the traced dump failed");
        d->commands = traced_commands(errors);
    }
    constexpr int kReplays = 20;
    for (auto _ : state)
        for (auto* d : {&small, &large}) {
            double cpu = 0;
            if (run_tool({TALVEX_TOOL, "dump", "-q", "-o", d->output}, {"PELLAM_LINK=emulator:cards=" + d->card},
                         errors, &cpu) != 0)
                state.SkipWithError("dump failed");
            d->whole.push_back(cpu);
            emulator::Reader reader;
            reader.place(emulator::make_card(d->image));
            const double replay = thread_cpu();
            for (int i = 0; i < kReplays; ++i)
                for (const auto& f : d->commands) benchmark::DoNotOptimize(reader.exchange(f));
            d->replayed.push_back((thread_cpu() - replay) / kReplays);
        }
    const double extra_exchanges =
        static_cast<double>(large.commands.size()) - static_cast<double>(small.commands.size());
    // The difference within each round, where load falls on both dumps and both replays alike,
    // then its median.
    std::vector<double> own_extra;
    for (std::size_t i = 0; i < small.whole.size(); ++i)
        own_extra.push_back((large.whole[i] - small.whole[i]) - (large.replayed[i] - small.replayed[i]));
    const double own = median(own_extra);
    state.counters["exchanges_1k"] = static_cast<double>(small.commands.size());
    state.counters["exchanges_4k"] = static_cast<double>(large.commands.size());
    state.counters["tool_ns_per_exchange"] = own / extra_exchanges * 1e9;
    state.counters["rounds"] = static_cast<double>(small.whole.size());
    state.counters["cpu_1k_us"] = median(small.whole) * 1e6;
    state.counters["cpu_4k_us"] = median(large.whole) * 1e6;
    state.counters["replay_1k_us"] = median(small.replayed) * 1e6;
    state.counters["replay_4k_us"] = median(large.replayed) * 1e6;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DumpTool_OwnTimePerExchange)->Unit(benchmark::kMillisecond)->Iterations(101);
#endif

// Loading an image file, per byte, for a 1K and a 4K card in each text and binary format: the
// same figure at both sizes says that loading is linear in the file's size.
constexpr cardimage::Format load_formats[] = {cardimage::Format::Raw, cardimage::Format::Eml,
                                              cardimage::Format::ProxmarkJson, cardimage::Format::FlipperNfc,
                                              cardimage::Format::Mct};
constexpr const char* load_extensions[] = {".mfd", ".eml", ".json", ".nfc", ".mct"};

void BM_ImageLoad(benchmark::State& state) {
    const auto index = static_cast<std::size_t>(state.range(0));
    const auto family = state.range(1) == 4 ? cardimage::Family::Classic4K : cardimage::Family::Classic1K;
    const auto path =
        std::filesystem::temp_directory_path() /
        ("talvex-load-" + std::to_string(::getpid()) + "-" + std::to_string(state.range(1)) + load_extensions[index]);
    cardimage::save(bench::blank_classic(family), path, load_formats[index]);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    for (auto _ : state) benchmark::DoNotOptimize(cardimage::load(path, load_formats[index]));
    state.SetBytesProcessed(state.iterations() * size);
    state.SetLabel(std::string(load_extensions[index] + 1) + (state.range(1) == 4 ? " 4K" : " 1K"));
    std::filesystem::remove(path);
}
BENCHMARK(BM_ImageLoad)->ArgsProduct({{0, 1, 2, 3, 4}, {1, 4}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
