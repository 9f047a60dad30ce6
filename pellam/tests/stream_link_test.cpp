// The serial and tcp drivers through the four link operations, against a far end played by the
// test: how a reply is taken from the stream, time-outs, stale bytes and a device that goes away.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "far_end.hpp"
#include "pellam.h"

namespace pellam_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Bytes command{0x00, 0x4F, 0x00, 0xB0};

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Read {
    std::int32_t result;
    Bytes bytes;
    long long ms;
};

Read read_reply(std::int32_t capacity, std::uint32_t timeout) {
    Bytes buffer(static_cast<std::size_t>(capacity));
    const auto start = Clock::now();
    const auto result = link_read(buffer.data(), capacity, timeout);
    const auto ms = ms_since(start);
    buffer.resize(result > 0 ? static_cast<std::size_t>(result) : 0);
    return {result, buffer, ms};
}

enum class Transport { serial, tcp };

class StreamLinkTest : public ::testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        end_ = GetParam() == Transport::serial ? make_pty_end(folder_.path()) : make_tcp_end();
        ::setenv("PELLAM_LINK", end_->connection().c_str(), 1);
        ASSERT_EQ(link_init(), 0);
    }

    // Sends the command and checks that the far end got exactly its bytes.
    void send_command() {
        ASSERT_EQ(link_write(command.data(), static_cast<std::int32_t>(command.size()), 1000), 0);
        ASSERT_EQ(end_->receive(command.size()), command);
    }

    TempFolder folder_;
    std::unique_ptr<FarEnd> end_;
};

TEST_P(StreamLinkTest, AssemblesAReplyThatArrivesInPiecesAndReturnsWhenItIsWhole) {
    send_command();
    const Bytes reply = reply_frame(0x00, {1, 2, 3, 4, 5});
    std::thread far([&] {
        for (const auto& piece : {Bytes(reply.begin(), reply.begin() + 2), Bytes(reply.begin() + 2, reply.begin() + 5),
                                  Bytes(reply.begin() + 5, reply.end())}) {
            std::this_thread::sleep_for(60ms);
            end_->send(piece);
        }
    });
    const auto got = read_reply(64, 5000);
    far.join();
    EXPECT_EQ(got.result, static_cast<std::int32_t>(reply.size()));
    EXPECT_EQ(got.bytes, reply);
    EXPECT_LT(got.ms, 2500) << "the read waited for its time-out although the frame was whole";
}

TEST_P(StreamLinkTest, TakesOneFrameAtATimeFromTheStream) {
    send_command();
    const Bytes first = reply_frame(0x00, {0xAA});
    const Bytes second = reply_frame(0x01, {});
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    end_->send(both);
    EXPECT_EQ(read_reply(64, 1000).bytes, first);
    EXPECT_EQ(read_reply(64, 1000).bytes, second);
}

TEST_P(StreamLinkTest, StoresAtMostTheCapacityAndStillConsumesTheWholeFrame) {
    send_command();
    const Bytes reply = reply_frame(0x00, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    end_->send(reply);
    const auto cut = read_reply(5, 1000);
    EXPECT_EQ(cut.result, 5);
    EXPECT_EQ(cut.bytes, Bytes(reply.begin(), reply.begin() + 5));
    const Bytes next = reply_frame(0x02, {0x33});
    end_->send(next);
    EXPECT_EQ(read_reply(64, 1000).bytes, next);
}

TEST_P(StreamLinkTest, HonoursTheTimeOutWhenTheFrameStaysIncomplete) {
    const Bytes reply = reply_frame(0x00, {1, 2, 3, 4});
    for (const std::size_t sent : {std::size_t{0}, std::size_t{2}, std::size_t{3}, reply.size() - 1}) {
        SCOPED_TRACE(sent);
        send_command();
        if (sent) end_->send(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(sent)));
        const auto got = read_reply(64, 300);
        EXPECT_EQ(got.result, -1);
        EXPECT_GE(got.ms, 300);
        EXPECT_LT(got.ms, 1300);
    }
}

TEST_P(StreamLinkTest, TimeOutZeroTakesAFrameAlreadyThereAndOtherwiseFailsAtOnce) {
    send_command();
    EXPECT_EQ(read_reply(64, 0).result, -1);
    const Bytes reply = reply_frame(0x00, {7});
    end_->send(reply);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read_reply(64, 0).bytes, reply);
}

TEST_P(StreamLinkTest, DiscardsALateReplyBeforeTheNextCommand) {
    send_command();
    EXPECT_EQ(read_reply(64, 50).result, -1);
    // The answer to the abandoned command, and half of another, arrive after the read gave up.
    Bytes late = reply_frame(0x00, {0x11, 0x11});
    late.insert(late.end(), {0x00, 0x00, 0x08});
    end_->send(late);
    std::this_thread::sleep_for(100ms);
    send_command();
    const Bytes own = reply_frame(0x00, {0x22});
    end_->send(own);
    EXPECT_EQ(read_reply(64, 1000).bytes, own);
}

TEST_P(StreamLinkTest, FailsWithoutHangingOnceTheDeviceIsGoneUntilAResetFindsItAgain) {
    send_command();
    end_->vanish();
    const auto got = read_reply(64, 5000);
    EXPECT_EQ(got.result, -1);
    EXPECT_LT(got.ms, 2000) << "a vanished device should fail the read at once";
    EXPECT_EQ(link_write(command.data(), static_cast<std::int32_t>(command.size()), 1000), -1);
    EXPECT_EQ(read_reply(64, 100).result, -1);
    EXPECT_EQ(link_reset(), -1);

    end_->come_back();
    ASSERT_EQ(link_reset(), 0);
    end_->reopened();
    send_command();
    const Bytes reply = reply_frame(0x00, {0x42});
    end_->send(reply);
    EXPECT_EQ(read_reply(64, 1000).bytes, reply);
}

TEST_P(StreamLinkTest, ResetOpensTheDeviceAgainWhileItStaysThere) {
    send_command();
    ASSERT_EQ(link_reset(), 0);
    end_->reopened();
    send_command();
    const Bytes reply = reply_frame(0x00, {});
    end_->send(reply);
    EXPECT_EQ(read_reply(64, 1000).bytes, reply);
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamLinkTest, ::testing::Values(Transport::serial, Transport::tcp),
                         [](const auto& test) { return test.param == Transport::serial ? "serial" : "tcp"; });

struct PortSetting {
    const char* suffix;
    speed_t speed;
    const char* name;
};

class SerialSettingsTest : public ::testing::TestWithParam<PortSetting> {};

TEST_P(SerialSettingsTest, PutsThePortInRawModeEightDataBitsNoParityOneStopBit) {
    TempFolder folder;
    auto end = make_pty_end(folder.path(), GetParam().suffix);
    ::setenv("PELLAM_LINK", end->connection().c_str(), 1);
    ASSERT_EQ(link_init(), 0);
    termios settings{};
    // A pseudo-terminal's master reports the settings of its slave, which the link set.
    ASSERT_EQ(::tcgetattr(end->fd(), &settings), 0);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    EXPECT_EQ(::cfgetospeed(&settings), GetParam().speed);
    EXPECT_EQ(::cfgetispeed(&settings), GetParam().speed);

    // Bytes that a cooked terminal would change or act on pass through untouched.
    const Bytes awkward{0x00, 0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0xFF};
    ASSERT_EQ(link_write(awkward.data(), static_cast<std::int32_t>(awkward.size()), 1000), 0);
    EXPECT_EQ(end->receive(awkward.size()), awkward);
    const Bytes reply = reply_frame(0x0D, {0x0A, 0x03, 0x11, 0x13, 0x04});
    end->send(reply);
    EXPECT_EQ(read_reply(64, 1000).bytes, reply);
}

INSTANTIATE_TEST_SUITE_P(Bauds, SerialSettingsTest,
                         ::testing::Values(PortSetting{"", B115200, "default"}, PortSetting{":9600", B9600, "b9600"},
                                           PortSetting{":1000000", B1000000, "b1000000"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(SerialLink, RefusesAPortThatAnotherProgramHolds) {
    TempFolder folder;
    auto end = make_pty_end(folder.path());
    const int other = ::open((folder.path() / "reader").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::setenv("PELLAM_LINK", end->connection().c_str(), 1);
    EXPECT_EQ(link_init(), -1);
    ::close(other);
    EXPECT_EQ(link_init(), 0);
}

TEST(StreamLinkConnection, RefusesWhatNamesNoUsableDevice) {
    TempFolder folder;
    auto pty = make_pty_end(folder.path());
    auto tcp = make_tcp_end();
    const std::string free_port = tcp->connection();
    tcp->vanish();  // nobody listens there now
    for (const std::string& connection : {
             std::string("serial:"),
             std::string("serial:/dev/null"),
             "serial:" + (folder.path() / "absent").string(),
             pty->connection() + ":12345",
             pty->connection() + ":99999999999",
             std::string("tcp:127.0.0.1"),
             std::string("tcp::4001"),
             std::string("tcp:127.0.0.1:"),
             std::string("tcp:127.0.0.1:0"),
             std::string("tcp:127.0.0.1:65536"),
             std::string("tcp:127.0.0.1:40x1"),
             free_port,
         }) {
        SCOPED_TRACE(connection);
        ::setenv("PELLAM_LINK", connection.c_str(), 1);
        EXPECT_EQ(link_init(), -1);
    }
}

}  // namespace
}  // namespace pellam_test
