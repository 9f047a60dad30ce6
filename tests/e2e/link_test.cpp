#ifdef _WIN32
#include <process.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <fstream>
#include <set>

#include "pellam.h"
#include "support.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace e2e {
namespace {

using cardimage::Family;

using Link = EmulatedReader;

// Why the link library's last operation failed: kept for the program, never printed unless asked.
std::string link_reason() {
    char text[1024] = {};
    pellam_last_error(text, sizeof text);
    return text;
}

TEST_F(Link, AFrameTheReaderCannotParseTimesOutOnEveryAttempt) {
    ASSERT_EQ(open("emulator:timescale=0.01"), 0);
    // Five bytes sent for a frame whose length byte announces four: the reader stays silent.
    std::uint8_t frame[64] = {0x00, 0x45, 0x00, 0x00, 0x00};
    std::uint8_t reply[64] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mifs_senddata(frame, 5, reply, 64, 1000), -1);
    // Three attempts, each waiting its time-out of 1000, scaled to 10 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(mifs_msrtopc(reply, 64, 1000), -1);  // nothing was sent: nothing to read
    EXPECT_EQ(mifs_senddata(frame, 4, reply, 64, 1000), 0);
    EXPECT_EQ(reply[1], 0x01);  // halt with no card selected
}

TEST_F(Link, RefusedConnectionStringsSayWhy) {
    const auto bad_image = dir_ / "bad.eml";
    std::ofstream(bad_image) << "00112233445566778899AABBCCDDEEFF\n00112233445566778899AABBCCDDEEZZ\n";
    // A UID line that block 0 does not hold.
    auto named = classic_image(Family::Classic1K, {0x11, 0x22, 0x33, 0x44});
    named.uid = {0x55, 0x66, 0x77, 0x88};
    const auto two_uids = save(named, "two-uids.nfc");
    struct Case {
        std::string connection, message;
    };
    const Case cases[] = {
        {"bogus", "unknown link driver 'bogus'"},
        {"null:x", "takes no options"},
        {"emulator:nonsense", "unknown option 'nonsense'"},
        {"emulator:cards=", "needs one or more image files"},
        {"emulator:timescale=fast", "timescale"},
        {"emulator:usbinterval=0", "'usbinterval' needs a number from 0.125 to 255"},
        {"emulator:usbframes=1.5", "'usbframes' needs a whole number"},
        {"emulator:timing=yes", "takes no value"},
        {"emulator:demo=yes", "no demo card 'yes'"},
        {"emulator:demo=desfire;", "no demo card ''"},
        {"emulator:demo,rw", "'rw' needs image files"},
        {"emulator:cards=" + (dir_ / "missing.mfd").string(), "missing.mfd"},
        {"emulator:cards=" + (dir_ / "card.txt").string(), "unknown image format"},
        {"emulator:cards=" + bad_image.string(), bad_image.string() + ":2:"},
        {"emulator:demo,uidfrom=both", "'uidfrom' takes 'memory' or 'file'"},
        {"emulator:cards=" + two_uids.string(),
         "55 66 77 88, its memory holds 11 22 33 44 (block 0): say which to take "
         "(uidfrom=memory or uidfrom=file)"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_NE(open(c.connection), 0) << c.connection;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.connection;
        const std::string reason = link_reason();
        EXPECT_NE(reason.find(c.message), std::string::npos) << c.connection << " said: " << reason;
    }
    // Told which to take, the card answers with that UID.
    for (const auto& [choice, first] : {std::pair{"memory", 0x11u}, std::pair{"file", 0x55u}}) {
        ASSERT_EQ(open("emulator:uidfrom=" + std::string(choice) + ",timescale=0.01,cards=" + two_uids.string()), 0)
            << choice;
        TALVEX_halt();
        std::uint32_t serial = 0;
        EXPECT_EQ(wake_and_select(0x52, &serial), 0x08) << choice;
        EXPECT_TRUE((serial & 0xFF) == first || (serial >> 24) == first) << choice << ": " << std::hex << serial;
    }
}

TEST_F(Link, TraceShowsEveryFrameWithKeysMasked) {
    const auto card = save(classic_image(Family::Classic1K, {0x11, 0x22, 0x33, 0x44}), "card.mfd");
    const Bytes key{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    for (const bool show : {false, true}) {
        open_cards({card}, show ? ",trace=keys" : ",trace");
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(TALVEX_load_key(0x00, 1, key.data()), 0);
        ASSERT_EQ(activate(), 0x08);
        ASSERT_EQ(TALVEX_authkey(0x00, transport_key.data(), 7), 0);
        Bytes trailer(16);
        ASSERT_EQ(TALVEX_read(7, trailer.data()), 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The check byte of a frame with key bytes masked is masked too: it is the complement
        // of the XOR of every byte, and so gives away the XOR of the key.
        const std::string bcc_of_load_key = "AD";  // ~(00^4C^08^00^01^A1^B2^C3^D4^E5^F6)
        EXPECT_NE(
            err.find("> 00 4C 08 00 01 " +
                     std::string(show ? "A1 B2 C3 D4 E5 F6 " + bcc_of_load_key : "** ** ** ** ** ** **") + "  bcc ok"),
            std::string::npos)
            << err;
        // The trailer's reply: key A (read as zeros), the access bits, key B, the check byte.
        EXPECT_NE(err.find(show ? "< 00 00 10 00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF "
                                : "< 00 00 10 ** ** ** ** ** ** FF 07 80 69 ** ** ** ** ** ** **  bcc ok"),
                  std::string::npos)
            << err;
        // Frames without keys keep theirs.
        EXPECT_NE(err.find("> 00 46 01 07 BF  bcc ok"), std::string::npos) << err;
        EXPECT_EQ(err.find("A1 B2 C3") == std::string::npos, !show) << err;
        EXPECT_EQ(err.find("FF FF FF FF FF FF") == std::string::npos, !show) << err;  // transport key, trailer key B
        EXPECT_NE(err.find("bcc ok"), std::string::npos);
        EXPECT_NE(err.find("< 00 00 10"), std::string::npos);  // the read's reply
    }
}

TEST_F(Link, TraceCanBeAskedForByEnvironment) {
    ::setenv("PELLAM_TRACE", "1", 1);
    ::testing::internal::CaptureStderr();
    const int opened = open("emulator");
    TALVEX_halt();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("PELLAM_TRACE");
    ASSERT_EQ(opened, 0);
    EXPECT_NE(err.find("> 00 45 00 BA  bcc ok"), std::string::npos) << err;
    EXPECT_NE(err.find("< 00 01 00 FE  bcc ok"), std::string::npos) << err;
}

// The variable traces whatever driver is in use, once, and a bad value is refused.
TEST_F(Link, EnvironmentTraceCoversEveryDriverOnce) {
    struct Case {
        const char* connection;
        const char* value;
        int opened;
        std::size_t halts_traced;
    };
    for (const Case& c :
         {Case{"null", "1", 0, 3}, Case{"emulator:demo,trace", "1", 0, 1}, Case{"null", "yes", -1, 0}}) {
        ::setenv("PELLAM_TRACE", c.value, 1);
        ::testing::internal::CaptureStderr();
        const int opened = open(c.connection);
        if (opened == 0) TALVEX_halt();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ::unsetenv("PELLAM_TRACE");
        EXPECT_EQ(opened, c.opened) << c.connection;
        std::size_t traced = 0;
        for (auto at = err.find("> 00 45 00 BA"); at != std::string::npos; at = err.find("> 00 45 00 BA", at + 1))
            ++traced;
        EXPECT_EQ(traced, c.halts_traced) << c.connection << "\n" << err;
        if (opened != 0) {
            EXPECT_NE(link_reason().find("PELLAM_TRACE"), std::string::npos) << link_reason();
        }
    }
}

// The account of what the session would take on a real reader comes when the link closes, asked
// for by the option or the environment; the USB options change what each exchange costs.
TEST_F(Link, TimingReportComesWhenTheLinkClosesByOptionOrEnvironment) {
    const auto card = save(classic_image(Family::Classic1K, {0x11, 0x22, 0x33, 0x44}), "card.mfd");
    struct Case {
        const char* extra;
        const char* environment;
        const char* usb;  // the report's heading
    };
    for (const Case& c : {Case{",timing", nullptr, "USB: 1 x 1 ms each way"},
                          Case{",usbinterval=4,usbframes=2", "1", "USB: 2 x 4 ms each way"}}) {
        SCOPED_TRACE(c.extra);
        if (c.environment) ::setenv("PELLAM_TIMING", c.environment, 1);
        open_cards({card}, c.extra);
        ::unsetenv("PELLAM_TIMING");
        ASSERT_EQ(activate(), 0x08);
        ASSERT_EQ(TALVEX_authkey(0x60, transport_key.data(), 4), 0);
        std::uint8_t block[16];
        for (std::uint8_t b = 4; b < 7; ++b) ASSERT_EQ(TALVEX_read(b, block), 0);
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(open("null"), 0);  // the emulated reader's link closes
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.usb), std::string::npos) << err;
        EXPECT_NE(err.find("pellam: read                   3"), std::string::npos) << err;
        EXPECT_NE(err.find("pellam: authenticate           1"), std::string::npos) << err;
        EXPECT_NE(err.find("pellam: total"), std::string::npos) << err;
    }
    ::setenv("PELLAM_TIMING", "yes", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_NE(open("emulator:demo"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::unsetenv("PELLAM_TIMING");
    EXPECT_NE(link_reason().find("PELLAM_TIMING must be 0 or 1"), std::string::npos) << link_reason();
}

int run_session(const char* action) {
    const char* argv[] = {E2E_SESSION, action, nullptr};
#ifdef _WIN32
    return static_cast<int>(_spawnv(_P_WAIT, E2E_SESSION, argv));
#else
    pid_t pid = 0;
    if (posix_spawn(&pid, E2E_SESSION, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
#endif
}

TEST_F(Link, RwImageKeepsItsChangesAcrossProcesses) {
    const auto card = save(classic_image(Family::Classic1K, {0x11, 0x22, 0x33, 0x44}), "card.json");
    ::setenv("PELLAM_LINK", ("emulator:cards=" + card.string()).c_str(), 1);
    ASSERT_EQ(run_session("write"), 0);
    EXPECT_EQ(run_session("check"), 7) << "without rw nothing was written back";

    ::setenv("PELLAM_LINK", ("emulator:rw,cards=" + card.string()).c_str(), 1);
    ASSERT_EQ(run_session("write"), 0);
    EXPECT_EQ(run_session("check"), 0);

    const auto image = cardimage::load(card);
    EXPECT_EQ(image.memory[4 * 16], 0xC0);
    EXPECT_EQ(image.memory[7 * 16], 0x6B);  // the new key A
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
    EXPECT_EQ(files, 1u) << "no temporary file is left beside the image";
}

TEST_F(Link, RealImagesFromOtherProjectsLoad) {
    const std::filesystem::path images = E2E_IMAGES;
    open_cards({images / "MifareClassic1K.mfd", images / "MifareUltralight.mfd", images / "s20-empty.json"});
    std::set<int> saks;
    TALVEX_reset(0);
    for (int sak; (sak = wake_and_select(0x26)) >= 0; TALVEX_halt()) saks.insert(sak);
    EXPECT_EQ(saks, (std::set<int>{0x00, 0x08, 0x09}));
}

// A connection string set by the program is used by the next opening alone, in place of
// PELLAM_LINK, which the program never touches.
TEST_F(Link, ConnectionSetByTheProgramServesTheNextOpeningOnly) {
    const auto card = save(classic_image(Family::Classic1K, {0x11, 0x22, 0x33, 0x44}), "card.mfd");
    ::setenv("PELLAM_LINK", "null", 1);
    ASSERT_EQ(pellam_set_connection(("emulator:cards=" + card.string()).c_str()), 0);
    ASSERT_EQ(TALVEX_init(), 0);
    EXPECT_EQ(wake_and_select(0x26), 0x08);
    ASSERT_EQ(std::string(std::getenv("PELLAM_LINK")), "null");

    ASSERT_EQ(TALVEX_init(), 0);  // PELLAM_LINK again: a link to no reader
    EXPECT_EQ(TALVEX_halt(), 0xFF);

    ASSERT_EQ(pellam_set_connection("emulator:demo"), 0);
    ASSERT_EQ(pellam_set_connection(nullptr), 0);  // forgotten before use
    ASSERT_EQ(TALVEX_init(), 0);
    EXPECT_EQ(TALVEX_halt(), 0xFF);
}

}  // namespace
}  // namespace e2e
