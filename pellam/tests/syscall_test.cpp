// What an exchange costs the serial and tcp drivers in system calls, counted where the link
// makes them: in the steady state one write and one read, which waits for the reply itself;
// stale input drained only when some may be waiting.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "far_end.hpp"
#include "pellam.h"
#include "syscall_counter.hpp"

namespace pellam_test {
namespace {

using namespace std::chrono_literals;
using syscall_counter::Counting;
using syscall_counter::Counts;

const Bytes command{0x00, 0x4F, 0x00, 0xB0};
const Bytes reply = reply_frame(0x00, Bytes(16, 0xA5));

enum class Transport { serial, tcp };

// The reader's side in a thread of its own: every whole command it reads is answered at once.
class Responder {
  public:
    explicit Responder(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Responder() {
        stop_ = true;
        thread_.join();
    }

  private:
    void run() {
        std::array<std::uint8_t, 512> pending{};
        std::size_t have = 0;
        while (!stop_) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 20) != 1) continue;
            const auto got = ::read(fd_, pending.data() + have, pending.size() - have);
            if (got <= 0) return;
            have += static_cast<std::size_t>(got);
            while (have >= 3 && have >= pending[2] + 4u) {
                const std::size_t size = pending[2] + 4u;
                std::copy(pending.begin() + static_cast<std::ptrdiff_t>(size),
                          pending.begin() + static_cast<std::ptrdiff_t>(have), pending.begin());
                have -= size;
                if (::write(fd_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SyscallCount : public ::testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        end_ = GetParam() == Transport::serial ? make_pty_end(folder_.path()) : make_tcp_end();
        ::setenv("PELLAM_LINK", end_->connection().c_str(), 1);
        ASSERT_EQ(link_init(), 0);
    }

    static void write_command() {
        ASSERT_EQ(link_write(command.data(), static_cast<std::int32_t>(command.size()), 1000), 0);
    }
    static void read_reply() {
        std::array<std::uint8_t, 64> buffer{};
        ASSERT_EQ(link_read(buffer.data(), 64, 1000), static_cast<std::int32_t>(reply.size()));
        ASSERT_TRUE(std::equal(reply.begin(), reply.end(), buffer.begin()));
    }
    // Counts exchanges with nothing in between, after a few to settle.
    static Counts exchanges(int n) {
        for (int i = 0; i < 4; ++i) write_command(), read_reply();
        Counting counting;
        for (int i = 0; i < n; ++i) write_command(), read_reply();
        return counting.counts();
    }

    TempFolder folder_;
    std::unique_ptr<FarEnd> end_;
};

TEST_P(SyscallCount, AnExchangeIsOneWriteAndOneRead) {
    Responder responder(end_->fd());
    constexpr int n = 200;
    const Counts c = exchanges(n);
    EXPECT_EQ(c.writes, n);
    EXPECT_EQ(c.polls, 0) << "the read waits for the reply by itself";
    EXPECT_EQ(c.flushes + c.controls, 0) << "nothing stale to drain after clean exchanges";
    EXPECT_LE(c.reads, n + n / 20) << "a reply is taken in one read";
}

// A caller that reads only once the reply has arrived gets it without a wait.
TEST_P(SyscallCount, AReplyAlreadyThereCostsOneRead) {
    Responder responder(end_->fd());
    for (int i = 0; i < 4; ++i) write_command(), read_reply();
    Counts c;
    constexpr int n = 20;
    for (int i = 0; i < n; ++i) {
        write_command();
        std::this_thread::sleep_for(5ms);  // far longer than the responder takes
        Counting counting;
        read_reply();
        c.reads += counting.counts().reads;
        c.polls += counting.counts().polls;
    }
    EXPECT_EQ(c.reads, n);
    EXPECT_EQ(c.polls, 0);
}

// After a read that gave up, the next write looks for the late reply, and only that write.
TEST_P(SyscallCount, DrainsOnlyAfterAnExchangeThatDidNotEndCleanly) {
    write_command();
    ASSERT_EQ(end_->receive(command.size()), command);
    std::array<std::uint8_t, 64> buffer{};
    EXPECT_EQ(link_read(buffer.data(), 64, 30), -1);
    end_->send(reply);  // too late
    std::this_thread::sleep_for(50ms);
    {
        Counting counting;
        write_command();
        EXPECT_GT(counting.counts().reads + counting.counts().flushes, 0) << "the late reply was not drained";
    }
    ASSERT_EQ(end_->receive(command.size()), command);
    const Bytes own = reply_frame(0x00, {0x22});
    end_->send(own);
    const auto got = link_read(buffer.data(), 64, 1000);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + std::max(got, 0)), own);
    Counting counting;
    write_command();
    EXPECT_EQ(counting.counts().total(), 1) << "a clean exchange leaves nothing to drain";
}

INSTANTIATE_TEST_SUITE_P(Transports, SyscallCount, ::testing::Values(Transport::serial, Transport::tcp),
                         [](const auto& p) { return p.param == Transport::serial ? "serial" : "tcp"; });

}  // namespace
}  // namespace pellam_test
