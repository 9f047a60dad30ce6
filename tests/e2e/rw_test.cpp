// An image written back (rw) is one card: one process at a time holds it, every change that is
// acknowledged is in the file, and a change that cannot be saved is refused, not pretended.
#include "support.hpp"

#include <cardimage/files.hpp>

#include "pellam.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

using cardimage::Family;

// A 1K card in transport configuration with the value block 8 holding `value`.
cardimage::Image purse(std::int32_t value) {
    auto image = classic_image(Family::Classic1K, {0x5A, 0x17, 0xC3, 0x90});
    auto block = image.memory.begin() + 8 * 16;
    for (int copy = 0; copy < 3; ++copy) {
        const auto v = static_cast<std::uint32_t>(copy == 1 ? ~value : value);
        for (int i = 0; i < 4; ++i) block[copy * 4 + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    block[12] = block[14] = 8;
    block[13] = block[15] = static_cast<std::uint8_t>(~8);
    return image;
}

std::int32_t value_in(const std::filesystem::path& image) {
    const auto memory = cardimage::load(image).memory;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(memory[8 * 16 + i]) << (8 * i);
    return static_cast<std::int32_t>(v);
}

struct Child {
    pid_t pid = -1;
    std::filesystem::path err;
};

// The session program with PELLAM_LINK as set now, its stderr into a file.
Child start_session(const char* action, const std::filesystem::path& err) {
    const char* argv[] = {E2E_SESSION, action, nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Child child{-1, err};
    if (posix_spawn(&child.pid, E2E_SESSION, &files, nullptr, const_cast<char**>(argv), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return child;
}

int finish(const Child& child) {
    int status = 0;
    if (child.pid < 0 || waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string last_error() {
    char reason[512] = {};
    pellam_last_error(reason, sizeof reason);
    return reason;
}

using RwImage = EmulatedReader;

TEST_F(RwImage, ProcessesDecrementingAtOnceLoseNothing) {
    const auto card = save(purse(100), "purse.mfd");
    ::setenv("PELLAM_LINK", ("emulator:rw,wait=60,cards=" + card.string()).c_str(), 1);
    constexpr int processes = 6;
    std::vector<Child> children;
    for (int i = 0; i < processes; ++i)
        children.push_back(start_session("decrement", dir_ / ("err" + std::to_string(i))));
    int succeeded = 0;
    for (const auto& child : children) {
        const int status = finish(child);
        EXPECT_EQ(status, 0) << text_of(child.err);
        succeeded += status == 0;
    }
    EXPECT_EQ(value_in(card), 100 - succeeded) << "every decrement that reported success is in the file";
    EXPECT_EQ(succeeded, processes);
}

TEST_F(RwImage, ASecondEmulatorIsRefusedNamingTheFileAndItsHolder) {
    const auto card = save(purse(100), "purse.mfd");
    ASSERT_EQ(open("emulator:rw,cards=" + card.string()), 0);
    ::setenv("PELLAM_LINK", ("emulator:rw,wait=0.2,cards=" + card.string()).c_str(), 1);
    // The link library says why only when asked: the program here does not ask, its user does.
    ::setenv("PELLAM_LOG", "error", 1);
    const Child child = start_session("decrement", dir_ / "err");
    ::unsetenv("PELLAM_LOG");
    EXPECT_EQ(finish(child), 2) << "the link does not open";
    const std::string err = text_of(child.err);
    EXPECT_NE(err.find(card.string()), std::string::npos) << err;
    if (std::ifstream("/proc/locks")) {
        EXPECT_NE(err.find("process " + std::to_string(::getpid())), std::string::npos) << err;
    }
    // An emulator that only reads the image is not kept out.
    ::setenv("PELLAM_LINK", ("emulator:cards=" + card.string()).c_str(), 1);
    EXPECT_EQ(finish(start_session("decrement", dir_ / "err-ro")), 0);
    EXPECT_EQ(value_in(card), 100) << "without rw the change stays in that process";
}

// Writes to regular files fail with "file too large" beyond the limit: a full disk, as the
// process sees it, without filling one.
class FileSizeLimit {
  public:
    FileSizeLimit() {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit none = old_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

int decrement_by_one() {
    const std::int32_t one = 1;
    return TALVEX_value(0xC0, 8, &one, 8);
}

TEST_F(RwImage, AChangeThatCannotBeSavedIsRefusedAndUndone) {
    const auto card = save(purse(100), "purse.eml");
    ASSERT_EQ(open("emulator:rw,cards=" + card.string()), 0);
    ASSERT_GE(activate(), 0);
    ASSERT_EQ(TALVEX_authkey(0x00, transport_key.data(), 8), 0);
    ::testing::internal::CaptureStderr();  // what pellam says goes nowhere while nothing can be written
    {
        const FileSizeLimit full;
        EXPECT_EQ(decrement_by_one(), 0x0C) << "not stored";
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_NE(last_error().find(card.string()), std::string::npos) << last_error();
    std::int32_t value = 0;
    ASSERT_EQ(TALVEX_readval(8, &value), 0);
    EXPECT_EQ(value, 100) << "the card in memory is as the file";
    EXPECT_EQ(value_in(card), 100);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "no temporary is left";

    ASSERT_EQ(decrement_by_one(), 0);
    EXPECT_EQ(value_in(card), 99);
}

// Permissions do not stop root: run as root, the change is made under an unprivileged effective
// user, which the process can take and give back since its saved user stays root.
class UnprivilegedWhileRoot {
  public:
    UnprivilegedWhileRoot() : lowered_(::geteuid() == 0 && ::seteuid(nobody) == 0) {}
    ~UnprivilegedWhileRoot() {
        if (lowered_ && ::seteuid(0) != 0) std::abort();
    }
    bool ok() const { return ::geteuid() != 0; }

  private:
    static constexpr uid_t nobody = 65534;
    bool lowered_;
};

TEST_F(RwImage, AReadOnlyFolderRefusesTheChange) {
    const auto card = save(purse(100), "purse.json");
    ASSERT_EQ(open("emulator:rw,cards=" + card.string()), 0);
    ASSERT_GE(activate(), 0);
    ASSERT_EQ(TALVEX_authkey(0x00, transport_key.data(), 8), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    int status = -1;
    {
        const UnprivilegedWhileRoot unprivileged;
        ASSERT_TRUE(unprivileged.ok());
        ::testing::internal::CaptureStderr();
        status = decrement_by_one();
        ::testing::internal::GetCapturedStderr();
    }
    ::chmod(dir_.c_str(), 0755);
    EXPECT_EQ(status, 0x0C);
    EXPECT_NE(last_error().find("Permission denied"), std::string::npos) << last_error();
    EXPECT_EQ(value_in(card), 100);
}

TEST_F(RwImage, ChangesGoThroughASymbolicLinkToTheFileItNames) {
    std::filesystem::create_directory(dir_ / "cards");
    const auto real = save(purse(100), "cards/purse.mfd");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    const auto link = dir_ / "purse.mfd";
    std::filesystem::create_symlink("cards/purse.mfd", link);
    ASSERT_EQ(open("emulator:rw,cards=" + link.string()), 0);
    ASSERT_GE(activate(), 0);
    ASSERT_EQ(TALVEX_authkey(0x00, transport_key.data(), 8), 0);
    ASSERT_EQ(decrement_by_one(), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(value_in(real), 99);
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(RwImage, OpeningCleansUpAfterAKilledProcess) {
    const auto card = save(purse(100), "purse.mfd");
    // What a process killed in the middle of a save leaves: a copy of the card, keys and all.
    const pid_t gone = [] {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }();
    const auto stale = dir_ / (".purse.mfd." + std::to_string(gone) + ".0.tmp");
    std::ofstream(stale) << "keys";
    ASSERT_EQ(open("emulator:rw,cards=" + card.string()), 0);
    EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST_F(RwImage, FilesThatAreNoImagesAreRefusedAtOnce) {
    const auto fifo = dir_ / "card.mfd";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto card = save(purse(100), "purse.mfd");
    struct Case {
        std::string connection, message;
    };
    for (const auto& c : {Case{"emulator:cards=" + fifo.string(), "is a FIFO, not a regular file"},
                          Case{"emulator:cards=" + dir_.string() + ".mfd", "cannot open"},
                          Case{"emulator:cards=" + card.string() + ",out=" + fifo.string(), "out="},
                          Case{"emulator:rw,cards=" + card.string() + ";" + card.string(), "listed twice"},
                          Case{"emulator:rw,wait=forever,cards=" + card.string(), "option 'wait'"}}) {
        ::testing::internal::CaptureStderr();
        EXPECT_NE(open(c.connection), 0) << c.connection;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.connection;
        EXPECT_NE(last_error().find(c.message), std::string::npos) << last_error();
    }
}

}  // namespace
}  // namespace e2e

#endif
