// Threads that share one link: the link library takes the operations in turns, so that nothing
// tears (the emulated reader's state, the link being reopened, a backend being swapped). Which
// thread's reply a read brings back is not promised: libtalvex keeps no lock, so exchanges
// interleave, and each thread here only checks what holds whatever the interleaving.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pellam.h"
#include "talvex.h"

namespace {

constexpr int kThreads = 4;

const std::uint8_t purse_key_a[6] = {0xA2, 0xA2, 0xA2, 0xA2, 0xA2, 0xA2};

// Every status the emulated reader answers, and 0xFF for an exchange that failed.
const std::set<int> kStatuses{0x00, 0x01, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0C, 0xFF};

void run_threads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
    for (auto& t : threads) t.join();
}

// One round of what an application does with the demo cards: wake and select, authenticate,
// read and decrement the purse, a Type 4 exchange, reader commands. The results of a round are
// returned for the caller to check.
std::vector<int> demo_round(int thread) {
    std::vector<int> results;
    auto note = [&](int r) { results.push_back(r & 0xFF); };
    std::uint16_t atq = 0;
    std::uint32_t snr = 0;
    std::uint8_t sak = 0;
    std::uint8_t block[16] = {};
    note(TALVEX_reset(0));
    note(TALVEX_request(0x52, &atq));
    note(TALVEX_anticoll(0, &snr));
    note(TALVEX_select(snr, &sak));
    note(TALVEX_authkey(0x00, purse_key_a, 8));
    note(TALVEX_read(8, block));
    const std::int32_t one = 1;
    note(TALVEX_value(0xC0, 8, &one, 8));
    note(TALVEX_halt());
    std::uint8_t ats[64] = {};
    note(TALVEX_RATS(0, ats));
    const std::uint8_t select_app[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
    std::uint8_t response[64] = {};
    std::uint8_t response_length = 0;
    note(TALVEX_DSFBTrans(select_app, sizeof select_app, response, &response_length));
    note(TALVEX_DeSelect(0));
    std::uint8_t info[64] = {};
    note(TALVEX_get_info(info));
    const std::uint8_t eeprom[4] = {static_cast<std::uint8_t>(thread), 1, 2, 3};
    note(TALVEX_write_E2(static_cast<std::uint8_t>(16 * thread), 4, eeprom));
    std::uint8_t back[4] = {};
    note(TALVEX_read_E2(static_cast<std::uint8_t>(16 * thread), 4, back));
    char version[64] = {};
    TALVEX_GetDllVer(version);
    EXPECT_EQ(std::strncmp(version, "V1.", 3), 0) << version;
    return results;
}

// After the threads are done, the link still works as for one caller alone.
void expect_link_works() {
    std::uint16_t atq = 0;
    std::uint32_t snr = 0;
    std::uint8_t sak = 0;
    ASSERT_EQ(TALVEX_halt(), 0x01) << "no card is selected after a field reset";
    ASSERT_EQ(TALVEX_reset(0), 0);
    ASSERT_EQ(TALVEX_request(0x52, &atq), 0);
    ASSERT_EQ(TALVEX_anticoll(0, &snr), 0);
    ASSERT_EQ(TALVEX_select(snr, &sak), 0);
}

class Threads : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("PELLAM_LINK", "emulator:demo,timescale=0.001", 1);
        ASSERT_EQ(TALVEX_init(), 0);
    }
    void TearDown() override { ::unsetenv("PELLAM_LINK"); }
};

TEST_F(Threads, ExportsCalledAtOnceAgainstTheEmulatedReader) {
    std::vector<std::vector<int>> results(kThreads);
    run_threads(kThreads, [&](int t) {
        for (int round = 0; round < 40; ++round) {
            const auto r = demo_round(t);
            results[static_cast<std::size_t>(t)].insert(results[static_cast<std::size_t>(t)].end(), r.begin(), r.end());
        }
    });
    for (const auto& of_thread : results)
        for (int r : of_thread) EXPECT_TRUE(kStatuses.contains(r)) << "result " << r;
    expect_link_works();
}

// The link is closed and opened again under the feet of threads that exchange frames on it, and
// the reason of the last failure is read meanwhile.
TEST_F(Threads, LinkReopenedWhileOthersExchange) {
    std::atomic<bool> done{false};
    std::thread reopener([&] {
        for (int i = 0; i < 30; ++i) {
            EXPECT_EQ(TALVEX_init(), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        done = true;
    });
    run_threads(kThreads, [&](int t) {
        while (!done) {
            for (int r : demo_round(t)) EXPECT_TRUE(kStatuses.contains(r)) << "result " << r;
            char reason[256];
            const auto length = pellam_last_error(reason, sizeof reason);
            EXPECT_EQ(length, 0) << reason;
        }
    });
    reopener.join();
    expect_link_works();
}

// A link of the test's own that notices when two operations overlap: its state is plain data,
// which only the link library's lock keeps whole.
class OverlapDetector {
  public:
    OverlapDetector() : backend_{this, &on_init, &on_reset, &on_write, &on_read} {}
    const pellam_backend* backend() const { return &backend_; }
    int overlaps() const { return overlaps_; }
    long operations() const { return operations_; }

  private:
    struct Inside {
        explicit Inside(OverlapDetector& d) : d_(d) {
            if (d_.inside_.fetch_add(1) != 0) ++d_.overlaps_;
            ++d_.operations_;
            // Long enough for another thread to arrive while this one is inside.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        ~Inside() { d_.inside_.fetch_sub(1); }
        OverlapDetector& d_;
    };
    static std::int32_t on_init(void* self) {
        Inside in(*static_cast<OverlapDetector*>(self));
        return 0;
    }
    static std::int32_t on_reset(void* self) {
        Inside in(*static_cast<OverlapDetector*>(self));
        return 0;
    }
    static std::int32_t on_write(void* self, const std::uint8_t* bytes, std::int32_t count, std::uint32_t) {
        auto& d = *static_cast<OverlapDetector*>(self);
        Inside in(d);
        d.last_.assign(bytes, bytes + count);
        return 0;
    }
    // Answers every frame with status 0 and no data.
    static std::int32_t on_read(void* self, std::uint8_t* buffer, std::int32_t capacity, std::uint32_t) {
        auto& d = *static_cast<OverlapDetector*>(self);
        Inside in(d);
        if (capacity < 4 || d.last_.empty()) return -1;
        buffer[0] = 0x00, buffer[1] = 0x00, buffer[2] = 0x00, buffer[3] = 0xFF;
        d.last_.clear();
        return 4;
    }

    pellam_backend backend_;
    std::atomic<int> inside_{0};
    int overlaps_ = 0;
    long operations_ = 0;
    std::vector<std::uint8_t> last_;
};

TEST_F(Threads, OperationsTakeTurnsEvenOnABackendBeingSwapped) {
    OverlapDetector detector;
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; i < 60; ++i) {
            pellam_install_backend(i % 2 ? nullptr : detector.backend());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        pellam_install_backend(detector.backend());
        done = true;
    });
    run_threads(kThreads, [&](int t) {
        while (!done) {
            for (int r : demo_round(t)) EXPECT_TRUE(kStatuses.contains(r)) << "result " << r;
            EXPECT_EQ(TALVEX_Reset(), 0);
        }
    });
    swapper.join();
    pellam_install_backend(nullptr);
    EXPECT_GT(detector.operations(), 0);
    EXPECT_EQ(detector.overlaps(), 0) << "two operations were inside the link at once";
    ASSERT_EQ(TALVEX_init(), 0);
    expect_link_works();
}

}  // namespace
