// The library allocates nothing: every export, on its success path and on a failing link, makes
// no call to malloc, calloc, realloc, free or operator new. The counting functions below take the
// place of the C library's for the whole process, libtalvex included, since it reaches them
// through the dynamic linker; the link installed here allocates nothing of its own.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "pellam.h"
#include "talvex.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_calls{0};

void count() {
    if (g_counting.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    count();
    return __libc_realloc(p, size);
}
void free(void* p) {
    if (p) count();
    __libc_free(p);
}
}

void* operator new(std::size_t size) {
    count();
    if (void* p = __libc_malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
    if (p) count();
    __libc_free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// Calls made while counting, and nothing of the test's own in between.
long allocations_during(const std::function<void()>& body) {
    g_calls = 0;
    g_counting = true;
    body();
    g_counting = false;
    return g_calls;
}

// A link of fixed buffers: every read answers the same reply, or nothing.
struct StillLink {
    std::array<std::uint8_t, 64> reply{};
    std::size_t reply_size = 0;
    bool answers = true;

    StillLink() {
        // Status 0 and sixteen data bytes, the first also a valid ATS length.
        const std::uint8_t data[16] = {5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        reply[1] = 0x00;
        reply[2] = sizeof data;
        std::copy(std::begin(data), std::end(data), reply.begin() + 3);
        std::uint8_t folded = 0;
        for (std::size_t i = 0; i < 3 + sizeof data; ++i) folded ^= reply[i];
        reply[3 + sizeof data] = static_cast<std::uint8_t>(~folded);
        reply_size = 4 + sizeof data;
    }

    static std::int32_t init(void*) { return 0; }
    static std::int32_t write(void*, const std::uint8_t*, std::int32_t, std::uint32_t) { return 0; }
    static std::int32_t read(void* self, std::uint8_t* buffer, std::int32_t capacity, std::uint32_t) {
        auto& link = *static_cast<StillLink*>(self);
        if (!link.answers) return -1;
        const auto n = std::min<std::size_t>(link.reply_size, static_cast<std::size_t>(capacity));
        std::copy_n(link.reply.begin(), n, buffer);
        return static_cast<std::int32_t>(n);
    }
};

struct Export {
    const char* name;
    std::function<void()> call;
};

void PrintTo(const Export& e, std::ostream* os) { *os << e.name; }

// Every export once, with buffers of the sizes they document.
std::vector<Export> every_export() {
    static std::array<std::uint8_t, 64> out;
    static std::array<std::uint8_t, 64> frame;
    static const std::array<std::uint8_t, 16> in{};
    static std::uint16_t atq;
    static std::uint32_t snr;
    static std::int32_t value = 5;
    static std::uint8_t size;
    const auto o = out.data();
    const auto i = in.data();
    return {
        {"TALVEX_init", [] { (void)TALVEX_init(); }},
        {"TALVEX_Reset", [] { (void)TALVEX_Reset(); }},
        {"TALVEX_exit", [] { TALVEX_exit(); }},
        {"TALVEX_GetDllVer", [o] { TALVEX_GetDllVer(reinterpret_cast<char*>(o)); }},
        {"mifs_calculate_bcc", [i, o] { mifs_calculate_bcc(i, 16, o); }},
        {"mifs_pctomsr",
         [] {
             frame = {0x00, 0x4F, 0x00, 0xB0};
             (void)mifs_pctomsr(frame.data(), 4);
         }},
        {"mifs_msrtopc", [o] { (void)mifs_msrtopc(o, 64, 1000); }},
        {"mifs_senddata",
         [o] {
             frame = {0x00, 0x4F, 0x00};
             (void)mifs_senddata(frame.data(), 4, o, 64, 1000);
         }},
        {"TALVEX_reset", [] { (void)TALVEX_reset(1); }},
        {"TALVEX_close", [] { (void)TALVEX_close(); }},
        {"TALVEX_config", [] { (void)TALVEX_config(); }},
        {"TALVEX_get_info", [o] { (void)TALVEX_get_info(o); }},
        {"TALVEX_set_control_bit", [] { (void)TALVEX_set_control_bit(); }},
        {"TALVEX_clr_control_bit", [] { (void)TALVEX_clr_control_bit(); }},
        {"TALVEX_buzzer", [] { (void)TALVEX_buzzer(1, 1, 1, 1); }},
        {"TALVEX_read_E2", [o] { (void)TALVEX_read_E2(0, 16, o); }},
        {"TALVEX_write_E2", [i] { (void)TALVEX_write_E2(0, 16, i); }},
        {"TALVEX_request", [] { (void)TALVEX_request(0x52, &atq); }},
        {"TALVEX_anticoll", [] { (void)TALVEX_anticoll(0, &snr); }},
        {"TALVEX_anticoll2", [] { (void)TALVEX_anticoll2(0x93, 0, &snr); }},
        {"TALVEX_select", [] { (void)TALVEX_select(snr, &size); }},
        {"TALVEX_CaseAnticoll", [] { (void)TALVEX_CaseAnticoll(0x93, 0, &snr); }},
        {"TALVEX_CaseSelect", [] { (void)TALVEX_CaseSelect(0x93, snr, &size); }},
        {"TALVEX_halt", [] { (void)TALVEX_halt(); }},
        {"TALVEX_authentication", [] { (void)TALVEX_authentication(0x60, 1); }},
        {"TALVEX_authentication2", [] { (void)TALVEX_authentication2(0x60, 0, 4); }},
        {"TALVEX_authkey", [i] { (void)TALVEX_authkey(0x60, i, 4); }},
        {"TALVEX_load_key", [i] { (void)TALVEX_load_key(0x60, 1, i); }},
        {"TALVEX_read", [o] { (void)TALVEX_read(4, o); }},
        {"TALVEX_write", [i] { (void)TALVEX_write(4, i); }},
        {"TALVEX_check_write", [i] { (void)TALVEX_check_write(snr, 0, 4, i); }},
        {"TALVEX_value", [] { (void)TALVEX_value(0xC1, 4, &value, 5); }},
        {"TALVEX_ValueDebit", [] { (void)TALVEX_ValueDebit(0xC0, 4, 1); }},
        {"TALVEX_writeval", [] { (void)TALVEX_writeval(4, 100); }},
        {"TALVEX_readval", [] { (void)TALVEX_readval(4, &value); }},
        {"TALVEX_changepwd", [i] { (void)TALVEX_changepwd(0, 1, i); }},
        {"TALVEX_ULwrite", [i] { (void)TALVEX_ULwrite(4, i); }},
        {"TALVEX_Lread", [o] { (void)TALVEX_Lread(4, o); }},
        {"TALVEX_Lwrite", [i] { (void)TALVEX_Lwrite(4, i); }},
        {"TALVEX_authshc1102", [i] { (void)TALVEX_authshc1102(0, i); }},
        {"TALVEX_readshc1102", [o] { (void)TALVEX_readshc1102(4, o); }},
        {"TALVEX_writeshc1102", [i] { (void)TALVEX_writeshc1102(4, i); }},
        {"TALVEX_RATS", [o] { (void)TALVEX_RATS(0x50, o); }},
        {"TALVEX_DeSelect", [] { (void)TALVEX_DeSelect(0); }},
        {"TALVEX_DSFBTrans", [i, o] { (void)TALVEX_DSFBTrans(i, 16, o, &size); }},
    };
}

class NoAllocation : public ::testing::TestWithParam<Export> {
  protected:
    void SetUp() override { pellam_install_backend(&backend_); }
    void TearDown() override { pellam_install_backend(nullptr); }

    StillLink link_;
    pellam_backend backend_{&link_, &StillLink::init, &StillLink::init, &StillLink::write, &StillLink::read};
};

TEST_P(NoAllocation, OnSuccessAndOnAFailingLink) {
    EXPECT_EQ(allocations_during(GetParam().call), 0) << "answered";
    link_.answers = false;
    EXPECT_EQ(allocations_during(GetParam().call), 0) << "unanswered";
}

INSTANTIATE_TEST_SUITE_P(EveryExport, NoAllocation, ::testing::ValuesIn(every_export()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AllocationCounting, CoversEveryExport) {
    std::ifstream list(TALVEX_EXPORTS_FILE);
    ASSERT_TRUE(list) << TALVEX_EXPORTS_FILE;
    std::set<std::string> covered;
    for (const auto& e : every_export()) covered.insert(e.name);
    std::string line;
    int listed = 0;
    while (std::getline(list, line)) {
        if (line.empty() || !(std::isalpha(static_cast<unsigned char>(line[0])) || line[0] == '_')) continue;
        ++listed;
        EXPECT_TRUE(covered.count(line)) << line;
    }
    EXPECT_EQ(static_cast<std::size_t>(listed), covered.size());
}

// The counting sees what a shared library allocates: the link library opening its emulator
// driver does, through the same dynamic linker as libtalvex.
TEST(AllocationCounting, SeesASharedLibraryAllocate) {
    ::setenv("PELLAM_LINK", "emulator", 1);
    EXPECT_GT(allocations_during([] { (void)link_init(); }), 0);
    ::unsetenv("PELLAM_LINK");
}

}  // namespace

namespace {

// Every card of the demo field in turn, as an application serves them: activation, then a
// Classic sector read and written, an Ultralight's pages read, or the Type 4 application
// selected and its capability container read; each card halted. Counts the cards served.
int serve_demo_field() {
    static std::array<std::uint8_t, 64> out;
    static const std::array<std::uint8_t, 6> transport_key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const std::array<std::uint8_t, 13> select_app{0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76,
                                                         0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
    static const std::array<std::uint8_t, 7> select_cc{0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x03};
    static const std::array<std::uint8_t, 5> read_cc{0x00, 0xB0, 0x00, 0x00, 0x0F};
    int served = 0;
    std::uint16_t atq = 0;
    std::uint32_t snr = 0;
    std::uint8_t sak = 0, length = 0;
    if (TALVEX_reset(1) != 0) return -1;
    while (TALVEX_request(0x26, &atq) == 0) {
        if (TALVEX_anticoll(0, &snr) != 0 || TALVEX_select(snr, &sak) != 0) return -1;
        // A 7-byte UID is complete at cascade level 2.
        if ((sak & 0x04) && (TALVEX_CaseAnticoll(0x20, 0x95, &snr) != 0 || TALVEX_CaseSelect(0x95, snr, &sak) != 0))
            return -1;
        bool ok = true;
        if (sak == 0x08) {
            ok = TALVEX_authkey(0x60, transport_key.data(), 16) == 0 && TALVEX_read(17, out.data()) == 0 &&
                 TALVEX_write(17, out.data()) == 0 && TALVEX_read(18, out.data()) == 0;
        } else if (sak == 0x00) {
            ok = TALVEX_Lread(4, out.data()) == 0 && TALVEX_Lread(8, out.data()) == 0;
        } else {
            ok = TALVEX_RATS(0x50, out.data()) == 0 &&
                 TALVEX_DSFBTrans(select_app.data(), 13, out.data(), &length) == 0 &&
                 TALVEX_DSFBTrans(select_cc.data(), 7, out.data(), &length) == 0 &&
                 TALVEX_DSFBTrans(read_cc.data(), 5, out.data(), &length) == 0;
        }
        if (!ok || (sak == 0x20 ? TALVEX_DeSelect(0) : TALVEX_halt()) != 0) return -1;
        ++served;
    }
    return served;
}

// The emulated reader, the link library's emulator driver and its out= watch allocate nothing
// per frame once running; the library allocates nothing, so whatever is counted is theirs.
TEST(EmulatorFrames, AllocateNothingOnceRunning) {
    const auto out = std::filesystem::temp_directory_path() / ("talvex-alloc-out-" + std::to_string(::getpid()));
    std::ofstream(out) << "01020304\n";
    // Written a while ago: the driver has no reason to read it again.
    std::filesystem::last_write_time(out, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10));
    ::setenv("PELLAM_LINK", ("emulator:demo,out=" + out.string()).c_str(), 1);
    ASSERT_EQ(link_init(), 0);
    ASSERT_EQ(serve_demo_field(), 3);
    int served = 0;
    EXPECT_EQ(allocations_during([&] {
                  for (int i = 0; i < 5; ++i) served += serve_demo_field();
              }),
              0);
    EXPECT_EQ(served, 15);
    ::unsetenv("PELLAM_LINK");
    std::filesystem::remove(out);
}

}  // namespace
