// The library across a real process boundary: talvex-emulator serves the emulated reader on a
// pseudo-terminal (reached through the serial driver) or on a loopback TCP port (the tcp driver).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_process.hpp"
#include "talvex.h"

namespace device_test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr char identity[] = "TALVEX emulated reader 1.0";

enum class Transport { serial, tcp };

// One emulator served over one transport, restartable under the same name.
class DeviceTest : public ::testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        auto pattern = (std::filesystem::temp_directory_path() / "talvex-device-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        emulator_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Starts (or restarts) the emulator with these extra arguments and points PELLAM_LINK at it.
    void start(std::vector<std::string> arguments = {}) {
        emulator_.reset();
        if (GetParam() == Transport::serial) {
            arguments.insert(arguments.begin(), {"--link", name().string()});
        } else {
            arguments.insert(arguments.begin(), {"--tcp", port_.empty() ? "0" : port_});
        }
        emulator_ = std::make_unique<EmulatorProcess>(arguments);
        if (GetParam() == Transport::tcp) port_ = emulator_->device().substr(emulator_->device().rfind(':') + 1);
        ::setenv("PELLAM_LINK", connection().c_str(), 1);
    }

    std::filesystem::path name() const { return folder_ / "reader"; }
    std::string connection() const {
        return GetParam() == Transport::serial ? "serial:" + name().string() : "tcp:127.0.0.1:" + port_;
    }

    // A descriptor on the device of its own, with no library in between.
    int open_raw() const {
        if (GetParam() == Transport::serial) return ::open(name().c_str(), O_RDWR | O_NOCTTY);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port_)));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    std::filesystem::path folder_;
    std::string port_;
    std::unique_ptr<EmulatorProcess> emulator_;
};

std::string info_text() {
    std::array<std::uint8_t, 64> info{};
    if (TALVEX_get_info(info.data()) != 0) return "(failed)";
    return std::string(reinterpret_cast<const char*>(info.data()), std::strlen(identity));
}

// A command frame with its BCC: 00 code n data BCC.
Bytes command(std::uint8_t code, const Bytes& data) {
    Bytes frame{0x00, code, static_cast<std::uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(0);
    mifs_calculate_bcc(frame.data(), static_cast<std::int16_t>(frame.size() - 1), &frame.back());
    return frame;
}

// Reads one reply frame from a raw descriptor by its length byte; none within timeout_ms.
std::optional<Bytes> raw_reply(int fd, int timeout_ms) {
    Bytes got;
    while (got.size() < 3 || got.size() < got[2] + 4u) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, timeout_ms) != 1) return std::nullopt;
        std::uint8_t byte = 0;
        if (::read(fd, &byte, 1) != 1) return std::nullopt;
        got.push_back(byte);
    }
    return got;
}

TEST_P(DeviceTest, ASessionThroughTheExports) {
    start();
    ASSERT_EQ(TALVEX_init(), 0);
    EXPECT_EQ(info_text(), identity);

    const Bytes written{0xCA, 0xFE, 0x00, 0x0D, 0x0A, 0x11, 0x13};  // line-discipline bytes among them
    ASSERT_EQ(TALVEX_write_E2(0x10, static_cast<std::uint8_t>(written.size()), written.data()), 0);
    Bytes read_back(written.size());
    ASSERT_EQ(TALVEX_read_E2(0x10, static_cast<std::uint8_t>(read_back.size()), read_back.data()), 0);
    EXPECT_EQ(read_back, written);

    // The demo Classic card: its NDEF sector, opened with the public NDEF key.
    std::uint16_t atq = 0;
    std::uint8_t sak = 0;
    const std::uint32_t snr = 0x7A1C40D3;
    ASSERT_EQ(TALVEX_request(0x52, &atq), 0);
    ASSERT_EQ(TALVEX_select(snr, &sak), 0);
    EXPECT_EQ(sak, 0x08);
    const std::uint8_t ndef_key[6] = {0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7};
    ASSERT_EQ(TALVEX_authkey(0x00, ndef_key, 4), 0);
    std::uint8_t block[16] = {};
    ASSERT_EQ(TALVEX_read(4, block), 0);
    EXPECT_EQ(block[0], 0x03);  // an NDEF message TLV
    EXPECT_EQ(TALVEX_halt(), 0);
}

// It holds the cards' keys and those the application loads: a crash leaves no core file of them.
TEST_P(DeviceTest, LeavesNoCoreFile) {
    start();
    std::ifstream limits("/proc/" + std::to_string(emulator_->pid()) + "/limits");
    if (!limits) GTEST_SKIP() << "no /proc here";
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max core file size", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << line;
    EXPECT_EQ(hard, "0") << line;
}

TEST_P(DeviceTest, AKilledEmulatorFailsEveryCommandAndARestartedOneServesAfterReset) {
    start();
    ASSERT_EQ(TALVEX_init(), 0);
    ASSERT_EQ(info_text(), identity);

    emulator_->kill_now();
    std::array<std::uint8_t, 64> info{};
    info.fill(0x5A);
    EXPECT_EQ(TALVEX_get_info(info.data()), 0xFF);
    EXPECT_EQ(info[0], 0x5A);  // outputs untouched on failure
    EXPECT_EQ(TALVEX_get_info(info.data()), 0xFF);

    start();
    EXPECT_EQ(TALVEX_get_info(info.data()), 0xFF) << "the link stays down until it is reset";
    ASSERT_EQ(TALVEX_Reset(), 0);
    EXPECT_EQ(info_text(), identity);
}

TEST_P(DeviceTest, ALateReplyIsNotTakenForTheAnswerToTheNextCommand) {
    start({"--delay", "200"});
    ASSERT_EQ(TALVEX_init(), 0);
    Bytes info = command(0x4F, {});
    ASSERT_EQ(mifs_pctomsr(info.data(), static_cast<std::int16_t>(info.size())), 0);
    std::array<std::uint8_t, 64> reply{};
    EXPECT_EQ(mifs_msrtopc(reply.data(), 64, 50), -1);  // given up before the reply comes
    std::this_thread::sleep_for(500ms);                 // now it has come, and waits unread

    Bytes eeprom = command(0x61, {0x00, 0x04});
    reply.fill(0);
    ASSERT_EQ(mifs_senddata(eeprom.data(), static_cast<std::int16_t>(eeprom.size()), reply.data(), 64, 1000), 0);
    EXPECT_EQ(reply[1], 0x00);
    EXPECT_EQ(reply[2], 0x04) << "took the late answer to the info command";
}

TEST_P(DeviceTest, CommandFramesAreTakenByTheirLengthByteAndABrokenOneIsDropped) {
    start();
    const int fd = open_raw();
    ASSERT_GE(fd, 0);
    const Bytes info = command(0x4F, {});
    const Bytes eeprom = command(0x61, {0x00, 0x02});

    // One frame in pieces, then two in one write.
    for (std::size_t i = 0; i < info.size(); ++i) {
        ASSERT_EQ(::write(fd, &info[i], 1), 1);
        std::this_thread::sleep_for(10ms);
    }
    auto got = raw_reply(fd, 2000);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[2], std::strlen(identity));
    Bytes both = eeprom;
    both.insert(both.end(), info.begin(), info.end());
    ASSERT_EQ(::write(fd, both.data(), both.size()), static_cast<ssize_t>(both.size()));
    got = raw_reply(fd, 2000);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[2], 2);
    got = raw_reply(fd, 2000);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[2], std::strlen(identity));

    // A frame cut short gets no answer, and does not swallow the frame after it.
    ASSERT_EQ(::write(fd, eeprom.data(), 4), 4);
    EXPECT_FALSE(raw_reply(fd, 300));
    ASSERT_EQ(::write(fd, info.data(), info.size()), static_cast<ssize_t>(info.size()));
    got = raw_reply(fd, 2000);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[2], std::strlen(identity));
    ::close(fd);
}

TEST_P(DeviceTest, StopsCleanlyOnTermAndInterrupt) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        start();
        ASSERT_EQ(TALVEX_init(), 0);  // with an application connected
        ASSERT_EQ(info_text(), identity);
        EXPECT_EQ(emulator_->stop(signal), 0);
        if (GetParam() == Transport::serial) {
            EXPECT_FALSE(std::filesystem::is_symlink(name()));
        }
        EXPECT_EQ(info_text(), "(failed)");
    }
}

TEST_P(DeviceTest, TheToolReachesTheReaderAndReportsALinkFailureWithoutHanging) {
    start();
    const auto info = run_program({TALVEX_TOOL, "--device", connection(), "info"}, 20s);
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.output.find(identity), std::string::npos) << info.output;
    // The emulator lives on between the two runs: what the first wrote, the second reads.
    EXPECT_EQ(run_program({TALVEX_TOOL, "--device", connection(), "eeprom", "write", "32", "C0FFEE"}, 20s).status, 0);
    const auto eeprom = run_program({TALVEX_TOOL, "--device", connection(), "eeprom", "read", "32", "3"}, 20s);
    EXPECT_EQ(eeprom.status, 0);
    EXPECT_NE(eeprom.output.find("C0 FF EE"), std::string::npos) << eeprom.output;

    // Held open across the kill, the pseudo-terminal keeps its number: closed, the number would
    // pass to the next one opened, as a test running beside this one opens them, and the name
    // left behind would reach that test's emulator.
    const int held = GetParam() == Transport::serial ? open_raw() : -1;
    emulator_->kill_now();
    const auto gone = run_program({TALVEX_TOOL, "--device", connection(), "info"}, 20s);
    if (held >= 0) ::close(held);
    EXPECT_EQ(gone.status, 4) << "the tool's exit code for a link failure";
}

// The fixed name is made through a temporary of the emulator's own: a file beside it that only
// looks like one is someone else's, and stays.
TEST_P(DeviceTest, TheLinkNameLeavesOtherFilesAlone) {
    if (GetParam() != Transport::serial) GTEST_SKIP() << "the link name is the pseudo-terminal's";
    const auto beside = name().string() + ".new";
    std::ofstream(beside) << "notes";
    start();
    EXPECT_TRUE(std::filesystem::is_symlink(name()));
    std::ifstream kept(beside);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "notes");
    EXPECT_EQ(emulator_->stop(SIGTERM), 0);
    EXPECT_TRUE(std::filesystem::exists(beside));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"reader.new"}) << "no temporary link is left";
}

// The port is a terminal that others use too (a console, a modem's line): the library puts it
// back as it found it, echo and all, when the link closes.
TEST_P(DeviceTest, TheSerialDriverGivesThePortBackAsItFoundIt) {
    if (GetParam() != Transport::serial) GTEST_SKIP() << "a TCP link has no terminal settings";
    start();
    const auto settings_of = [&] {
        termios settings{};
        const int fd = ::open(name().c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::tcgetattr(fd, &settings), 0);
        return std::pair{fd, settings};
    };
    auto [fd, cooked] = settings_of();
    cooked.c_lflag |= ECHO | ICANON | ISIG;
    cooked.c_iflag |= ICRNL;
    cooked.c_oflag |= OPOST;
    cfsetispeed(&cooked, B9600);
    cfsetospeed(&cooked, B9600);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &cooked), 0);
    ASSERT_EQ(::tcgetattr(fd, &cooked), 0);
    ::close(fd);

    const auto info = run_program({TALVEX_TOOL, "--device", connection(), "info"}, 20s);
    EXPECT_EQ(info.status, 0);
    const auto [again, after] = settings_of();
    ::close(again);
    EXPECT_EQ(after.c_lflag, cooked.c_lflag);
    EXPECT_EQ(after.c_iflag, cooked.c_iflag);
    EXPECT_EQ(after.c_oflag, cooked.c_oflag);
    EXPECT_EQ(after.c_cflag, cooked.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&cooked));
}

INSTANTIATE_TEST_SUITE_P(Transports, DeviceTest, ::testing::Values(Transport::serial, Transport::tcp),
                         [](const auto& test) { return test.param == Transport::serial ? "serial" : "tcp"; });

}  // namespace
}  // namespace device_test
