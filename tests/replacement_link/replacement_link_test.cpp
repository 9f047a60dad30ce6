// libtalvex against a link library it was not built with: the replacement in this folder, put
// in front of the project's libpellam.so by LD_LIBRARY_PATH alone. The program is linked
// against libtalvex only; what went over the link is read back from the replacement's log.
//
// Usage: talvex_replacement_link_test FOLDER, FOLDER being where the replacement libpellam.so
// lies. REPLACEMENT_LINK_SCRIPT and REPLACEMENT_LINK_LOG name the replacement's two files.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "talvex.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

int g_failures = 0;

void check(bool condition, const std::string& scenario, const std::string& what) {
    if (condition) return;
    ++g_failures;
    std::cerr << scenario << ": " << what << '\n';
}

std::string hex(const Bytes& bytes) {
    std::string text;
    char digits[4];
    for (auto b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        if (!text.empty()) text += ' ';
        text += digits;
    }
    return text;
}

// Worked out here, not asked of the library under test.
std::uint8_t bcc(const std::uint8_t* bytes, std::size_t count) {
    std::uint8_t folded = 0;
    for (std::size_t i = 0; i < count; ++i) folded ^= bytes[i];
    return static_cast<std::uint8_t>(~folded);
}

Bytes framed(std::uint8_t first, std::uint8_t second, const Bytes& data) {
    Bytes bytes{first, second, static_cast<std::uint8_t>(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.push_back(bcc(bytes.data(), bytes.size()));
    return bytes;
}

// Script lines for the replacement.
std::string answer(const Bytes& bytes) { return "read " + std::to_string(bytes.size()) + " " + hex(bytes); }
std::string answer(const Bytes& bytes, std::int32_t result) {
    return "read " + std::to_string(result) + " " + hex(bytes);
}

// Log lines the replacement writes.
std::string sent(const Bytes& frame, std::uint32_t timeout = 1000) {
    return "write " + std::to_string(frame.size()) + " " + std::to_string(timeout) + " " + hex(frame);
}
std::string awaited(std::uint32_t timeout = 1000) { return "read 64 " + std::to_string(timeout); }

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Writes the script, empties the log, opens the link through libtalvex (which makes the
// replacement read the script), runs body and returns what the replacement logged.
Lines run(const std::string& scenario, const Lines& script, const std::function<void()>& body) {
    {
        std::ofstream file(environment("REPLACEMENT_LINK_SCRIPT"), std::ios::trunc);
        for (const auto& line : script) file << line << '\n';
    }
    // Emptied here, not by the replacement: a log left from an earlier run proves nothing.
    std::ofstream(environment("REPLACEMENT_LINK_LOG"), std::ios::trunc).close();
    check(TALVEX_init() == 0, scenario, "TALVEX_init did not pass the link's 0 on");
    body();
    Lines log;
    std::ifstream file(environment("REPLACEMENT_LINK_LOG"));
    for (std::string line; std::getline(file, line);) log.push_back(line);
    return log;
}

void expect_log(const std::string& scenario, const Lines& log, const Lines& after_init) {
    Lines expected{"init"};
    for (const auto& line : after_init) expected.push_back(line);
    if (log == expected) return;
    std::ostringstream text;
    text << "the link saw\n";
    for (const auto& line : log) text << "    " << line << '\n';
    text << "  instead of\n";
    for (const auto& line : expected) text << "    " << line << '\n';
    check(false, scenario, text.str());
}

std::string real_folder(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

// Without this the rest proves nothing: the libpellam.so in the process must be the
// replacement, and no other may have been loaded beside it.
void the_replacement_is_loaded(const std::string& folder) {
    const std::string scenario = "loaded";
    void* link = dlopen("libpellam.so", RTLD_NOW | RTLD_NOLOAD);
    check(link != nullptr, scenario, "no libpellam.so in the process");
    if (!link) return;
    Dl_info info{};
    void* read = dlsym(link, "link_read");
    check(read && dladdr(read, &info) && info.dli_fname, scenario, "link_read not found in libpellam.so");
    if (info.dli_fname) {
        std::string file = real_folder(info.dli_fname);
        const std::string loaded_from = file.substr(0, file.rfind('/'));
        check(loaded_from == real_folder(folder), scenario, "libpellam.so came from " + loaded_from);
    }
    check(dlsym(link, "pellam_install_backend") == nullptr, scenario,
          "libpellam.so exports more than the four operations: the project's own was loaded");
    dlclose(link);

    int pellams = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* count) {
            const char* name = std::strrchr(object->dlpi_name, '/');
            if (name && !std::strcmp(name + 1, "libpellam.so")) ++*static_cast<int*>(count);
            return 0;
        },
        &pellams);
    check(pellams == 1, scenario, std::to_string(pellams) + " objects named libpellam.so loaded");

    std::int32_t reset = 0;
    const auto log = run(scenario, {"init 0", "reset 9"}, [&] { reset = TALVEX_Reset(); });
    check(reset == 9, scenario, "TALVEX_Reset did not pass the link's result on");
    expect_log(scenario, log, {"reset"});
}

Bytes counting(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0x10 + i);
    return bytes;
}

void frames_go_out_as_laid_down() {
    const std::string scenario = "frames";
    const Bytes block = counting(16);
    std::array<std::uint8_t, 20> data;
    data.fill(0xA5);
    std::uint8_t size = 0;
    std::array<std::uint8_t, 8> answer_bytes;
    answer_bytes.fill(0xA5);
    std::uint8_t answer_length = 0;
    const Bytes apdu{0xAA, 0xBB, 0xCC, 0xDD};
    std::array<std::uint8_t, 4> results{};

    const auto log = run(scenario,
                         {answer(framed(0x00, 0x00, block)), answer(framed(0x00, 0x00, {0x08})),
                          answer(framed(0x00, 0x00, {})), answer(framed(0x00, 0x00, {0x90, 0x00}))},
                         [&] {
                             results[0] = TALVEX_read(4, data.data());
                             results[1] = TALVEX_select(0x44332211, &size);
                             results[2] = TALVEX_buzzer(1, 2, 3, 4);
                             results[3] = TALVEX_DSFBTrans(apdu.data(), 4, answer_bytes.data(), &answer_length);
                         });
    check(results == std::array<std::uint8_t, 4>{}, scenario, "a command did not succeed");
    check(Bytes(data.begin(), data.begin() + 16) == block && data[16] == 0xA5, scenario, "block not copied");
    check(size == 0x08, scenario, "select's size byte");
    check(answer_length == 2 && answer_bytes[0] == 0x90 && answer_bytes[1] == 0x00 && answer_bytes[2] == 0xA5, scenario,
          "DSFBTrans answer");
    expect_log(
        scenario, log,
        {sent({0x00, 0x46, 0x01, 0x04, 0xBC}), awaited(), sent(framed(0x00, 0x43, {0x11, 0x22, 0x33, 0x44})), awaited(),
         sent(framed(0x00, 0x60, {1, 2, 3, 4})), awaited(2000), sent(framed(0x00, 0x7D, apdu)), awaited()});
}

void failed_attempts_are_repeated() {
    {
        const std::string scenario = "retry after bad replies";
        Bytes bad = framed(0x00, 0x00, {});
        bad.back() ^= 0x01;
        std::uint8_t result = 0xEE;
        const auto log = run(scenario, {answer(bad), answer({}, -1), answer(framed(0x5A, 0x00, {}))},
                             [&] { result = TALVEX_halt(); });
        check(result == 0, scenario, "the third attempt's good reply was not taken");
        const auto halt = sent({0x00, 0x45, 0x00, 0xBA});
        expect_log(scenario, log, {halt, awaited(), halt, awaited(), halt, awaited()});
    }
    {
        const std::string scenario = "retry after a failed write";
        std::uint8_t result = 0xEE;
        const auto log = run(scenario, {"write -1", "write 65536", answer(framed(0x00, 0x00, {}))},
                             [&] { result = TALVEX_close(); });
        check(result == 0, scenario, "the write whose low 16 bits are 0 did not count as delivered");
        const auto close = sent({0x00, 0x3F, 0x00, 0xC0});
        expect_log(scenario, log, {close, close, awaited()});
    }
    {
        const std::string scenario = "three silent reads";
        std::uint32_t snr = 0xA5A5A5A5;
        std::uint8_t result = 0;
        const auto log = run(scenario, {}, [&] { result = TALVEX_anticoll(0x93, &snr); });
        check(result == 0xFF && snr == 0xA5A5A5A5, scenario, "no reply must give 0xFF and leave snr alone");
        const auto anticoll = sent(framed(0x00, 0x42, {0x93}));
        expect_log(scenario, log, {anticoll, awaited(), anticoll, awaited(), anticoll, awaited()});
    }
}

struct Hostile {
    std::string name;
    Lines script;
    std::function<std::uint8_t(std::uint8_t* out)> call;
    std::size_t writes;  // frames the library should send before giving up
};

// Replies a reader could not honestly send, and requests too large for a frame: 0xFF, and not
// one byte written to the caller.
void hostile_replies_reach_no_caller() {
    const Bytes block(16, 0x5C);
    const Bytes whole = framed(0x00, 0x00, block);
    Bytes wrong_head = whole;
    wrong_head[0] = 0xFF;  // changes the XOR: this reply's own BCC fails
    Bytes lying(64, 0x42);
    lying[0] = 0x00;
    lying[1] = 0x00;
    lying[2] = 61;  // its BCC would be byte 64 of a 64-byte buffer
    const Bytes source(61, 0x00);

    const std::vector<Hostile> cases{
        {"length byte above 60",
         {answer(lying), answer(lying), answer(lying)},
         [](std::uint8_t* out) { return TALVEX_get_info(out); },
         3},
        // A whole reply first; then a short read that only an earlier reply's bytes would
        // complete into a frame with a good BCC, within one call and across two.
        {"short read within a call",
         {answer(wrong_head), answer({0x00}, 1)},
         [](std::uint8_t* out) { return TALVEX_read(4, out); },
         3},
        {"short read across calls",
         {answer(whole), answer(Bytes(whole.begin(), whole.begin() + 10)),
          answer(Bytes(whole.begin(), whole.begin() + 10)), answer(Bytes(whole.begin(), whole.begin() + 10))},
         [](std::uint8_t* out) {
             std::array<std::uint8_t, 16> first{};
             if (TALVEX_read(4, first.data()) != 0) return std::uint8_t{0};
             return TALVEX_read(4, out);
         },
         4},
        {"ATS longer than its reply",
         {answer(framed(0x00, 0x00, {0x09, 0x78, 0x80}))},
         [](std::uint8_t* out) { return TALVEX_RATS(0x00, out); },
         1},
        {"reader status FF",
         {answer(framed(0x00, 0xFF, block))},
         [](std::uint8_t* out) { return TALVEX_read(4, out); },
         1},
        {"DSFBTrans of 61 bytes",
         {answer(framed(0x00, 0x00, {}))},
         [&source](std::uint8_t* out) { return TALVEX_DSFBTrans(source.data(), 61, out, out + 70); },
         0},
        {"read_E2 of 61 bytes",
         {answer(framed(0x00, 0x00, Bytes(60, 0x01)))},
         [](std::uint8_t* out) { return TALVEX_read_E2(0, 61, out); },
         0},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 80> out;
        out.fill(0xA5);
        std::uint8_t result = 0;
        const auto log = run(c.name, c.script, [&] { result = c.call(out.data()); });
        check(result == 0xFF, c.name, "result " + std::to_string(result) + " instead of 255");
        for (auto b : out) {
            if (b == 0xA5) continue;
            check(false, c.name, "the caller's buffer was written");
            break;
        }
        std::size_t writes = 0;
        for (const auto& line : log) writes += line.rfind("write ", 0) == 0;
        check(writes == c.writes, c.name, std::to_string(writes) + " frames sent");
    }

    // The exported read with a buffer larger than the capacity it is given: the byte just past
    // the capacity holds what the lying length byte points at, and would make the BCC verify.
    {
        const std::string scenario = "mifs_msrtopc within its capacity";
        std::array<std::uint8_t, 80> reply{};
        const std::uint8_t past = bcc(lying.data(), 64);
        reply[64] = past;
        std::int16_t result = 0;
        const auto log = run(scenario, {answer(lying)}, [&] { result = mifs_msrtopc(reply.data(), 64, 300); });
        check(result == -1, scenario, "a BCC beyond the capacity was taken");
        check(reply[64] == past, scenario, "wrote past the capacity");
        expect_log(scenario, log, {"read 64 300"});
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || environment("REPLACEMENT_LINK_SCRIPT").empty() || environment("REPLACEMENT_LINK_LOG").empty()) {
        std::cerr << "usage: REPLACEMENT_LINK_SCRIPT=... REPLACEMENT_LINK_LOG=... " << argv[0] << " FOLDER\n";
        return 2;
    }
    the_replacement_is_loaded(argv[1]);
    frames_go_out_as_laid_down();
    failed_attempts_are_repeated();
    hostile_replies_reach_no_caller();
    if (g_failures) {
        std::cerr << g_failures << " checks failed\n";
        return 1;
    }
    std::cout << "libtalvex ran against the replacement link\n";
    return 0;
}
