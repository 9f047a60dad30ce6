#include "cardimage/files.hpp"

#include "test_support.hpp"

#ifndef _WIN32
#include "fault_fsync.hpp"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace cardimage {
namespace {

using namespace std::chrono_literals;

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string reason_for(const std::filesystem::path& path, std::size_t limit = max_image_file_size) {
    try {
        read_regular_file(path, limit);
    } catch (const ImageError& e) {
        EXPECT_EQ(e.file(), path.string());
        EXPECT_EQ(e.line(), 0u);
        return e.reason();
    }
    return "read";
}

TEST(ReadRegularFile, ReadsAFileWholeAndRefusesOneBeyondTheLimit) {
    const test::TempDir dir;
    const auto path = dir.path() / "card.mfd";
    std::string bytes(5000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
    write_text(path, bytes);
    EXPECT_EQ(read_regular_file(path), bytes);
    EXPECT_EQ(read_regular_file(path, 5000), bytes);
    EXPECT_NE(reason_for(path, 4999).find("larger than 4999 bytes"), std::string::npos);
    EXPECT_NE(reason_for(dir.path() / "missing.mfd").find("cannot open"), std::string::npos);
    EXPECT_NE(reason_for(dir.path()).find("is a directory"), std::string::npos);
}

#ifndef _WIN32

// None of these may be read: a FIFO would wait for a writer for ever, a device never ends, and a
// huge sparse file would be read whole before a parser could refuse it.
TEST(ReadRegularFile, RefusesWhatIsNotAnImageBeforeReadingIt) {
    const test::TempDir dir;
    const auto fifo = dir.path() / "card.mfd";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto device = dir.path() / "zero.mfd";
    std::filesystem::create_symlink("/dev/zero", device);
    const auto sparse = dir.path() / "huge.mfd";
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
        ::close(fd);
    }
    struct Case {
        std::filesystem::path path;
        const char* reason;
    };
    for (const auto& c : {Case{fifo, "is a FIFO, not a regular file"}, Case{device, "is a device, not a regular file"},
                          Case{sparse, "larger than"}}) {
        EXPECT_NE(reason_for(c.path).find(c.reason), std::string::npos) << c.path;
    }
    EXPECT_THROW(load(fifo), ImageError) << "load reads through the same checks";
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(ReplaceFile, ANewFileIsPrivateAndAnOldOneKeepsItsMode) {
    const test::TempDir dir;
    const mode_t old_umask = ::umask(022);
    const auto fresh = dir.path() / "new.eml";
    replace_file(fresh, "one");
    EXPECT_EQ(mode_of(fresh), 0600u) << "a new image holds keys: its owner's alone";

    const auto shared = dir.path() / "shared.eml";
    write_text(shared, "old");
    ASSERT_EQ(::chmod(shared.c_str(), 0664), 0);
    replace_file(shared, "new");
    EXPECT_EQ(test::read_bytes(shared), "new");
    EXPECT_EQ(mode_of(shared), 0664u);
    ::umask(old_umask);
}

TEST(ReplaceFile, ReplacesTheFileASymbolicLinkNamesAndKeepsTheLink) {
    const test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "cards");
    const auto real = dir.path() / "cards" / "wallet.mfd";
    write_text(real, "old");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    // A relative link to a relative link: each is resolved against its own folder.
    std::filesystem::create_symlink("cards/wallet.mfd", dir.path() / "inner.mfd");
    std::filesystem::create_symlink("inner.mfd", dir.path() / "outer.mfd");
    replace_file(dir.path() / "outer.mfd", "new");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "outer.mfd"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "inner.mfd"));
    EXPECT_EQ(test::read_bytes(real), "new");
    EXPECT_EQ(mode_of(real), 0640u);
    EXPECT_EQ(link_target(dir.path() / "outer.mfd"), dir.path() / "cards/wallet.mfd");
    std::vector<std::string> in_cards;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "cards"))
        in_cards.push_back(e.path().filename().string());
    EXPECT_EQ(in_cards, std::vector<std::string>{"wallet.mfd"}) << "no temporary is left beside the target";
}

TEST(ReplaceFile, RefusesToReplaceWhatIsNotARegularFile) {
    const test::TempDir dir;
    const auto fifo = dir.path() / "card.nfc";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(replace_file(fifo, "data"), std::runtime_error);
    EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
    EXPECT_EQ(dir.names().size(), 1u);
}

std::string failure_of(const std::filesystem::path& path, const std::string& bytes, FileLock* lock = nullptr) {
    try {
        replace_file(path, bytes, lock);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "replaced";
}

// A link that leads nowhere is not an invitation to create a file: neither a loop nor the missing
// target of a dangling link becomes a regular file, and the links stay as they were.
TEST(ReplaceFile, RefusesLoopsAndDanglingLinksAndLeavesThemAsTheyAre) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> links;  // name, target
        const char* reason;
    };
    const std::vector<Case> cases{
        {"itself", {{"out.mfd", "out.mfd"}}, "Too many levels of symbolic links"},
        {"a pair", {{"out.mfd", "other.mfd"}, {"other.mfd", "out.mfd"}}, "Too many levels of symbolic links"},
        {"dangling", {{"out.mfd", "missing.mfd"}}, "which does not exist; not creating it"},
        {"dangling through a link", {{"out.mfd", "next.mfd"}, {"next.mfd", "missing.mfd"}}, "which does not exist"},
        {"into a missing folder", {{"out.mfd", "nowhere/card.mfd"}}, "No such file or directory"},
    };
    for (const auto& c : cases) {
        const test::TempDir dir;
        for (const auto& [name, target] : c.links) std::filesystem::create_symlink(target, dir.path() / name);
        const std::string message = failure_of(dir.path() / "out.mfd", "keys");
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(dir.names().size(), c.links.size()) << c.name << ": nothing is created, no temporary is left";
        for (const auto& [name, target] : c.links)
            EXPECT_EQ(std::filesystem::read_symlink(dir.path() / name), target) << c.name;
    }
}

// Runs `body` in a child process as the user nobody; its exit code, or -1 when it could not be run
// as nobody.
int as_nobody(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) return -1;
    return WEXITSTATUS(status);
}

// Where everyone may write (a sticky /tmp), a link of another user may have been planted to turn a
// root's save towards a file of root's; the kernel's protected_symlinks rule is kept by the writer.
TEST(ReplaceFile, FollowsNoOtherUsersLinkInAFolderSharedByEveryone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to have a link of another user";
    const test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto shared = dir.path() / "shared";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto roots = dir.path() / "root.mfd";
    write_text(roots, "root's");
    const auto planted = shared / "card.mfd";
    ASSERT_EQ(as_nobody([&] { return ::symlink(roots.c_str(), planted.c_str()) == 0 ? 0 : 1; }), 0);

    EXPECT_NE(failure_of(planted, "keys").find("a symbolic link of another user"), std::string::npos);
    EXPECT_EQ(test::read_bytes(roots), "root's");
    EXPECT_TRUE(std::filesystem::is_symlink(planted));

    // One's own link is one's own choice, there too; and nobody's own, for nobody.
    std::filesystem::create_symlink(roots, shared / "mine.mfd");
    replace_file(shared / "mine.mfd", "new");
    EXPECT_EQ(test::read_bytes(roots), "new");
    EXPECT_EQ(
        as_nobody([&] {
            write_text(shared / "nobody.mfd", "old");
            ::unlink(planted.c_str());
            if (::symlink("nobody.mfd", planted.c_str()) != 0) return 1;
            return failure_of(planted, "new") == "replaced" && test::read_bytes(shared / "nobody.mfd") == "new" ? 0 : 2;
        }),
        0);
}

// ulimit -f: the save fails as on a full disk, leaves no temporary with the keys in it, and the
// process lives on (SIGXFSZ would end a host program of the library).
TEST(ReplaceFile, AFileSizeLimitFailsTheSaveAndKillsNothing) {
    const test::TempDir dir;
    const auto image = dir.path() / "card.mfd";
    write_text(image, "old");
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        const struct rlimit limit { 100, 100 };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        const std::string message = failure_of(image, std::string(1000, 'k'));
        if (message.find("File too large") == std::string::npos) ::_exit(11);
        sigset_t pending, mask;
        ::sigpending(&pending);
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        if (::sigismember(&pending, SIGXFSZ) || ::sigismember(&mask, SIGXFSZ)) ::_exit(12);
        ::_exit(test::read_bytes(image) == "old" && dir.names().size() == 1 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "11: not refused as too large; 12: the signal is left pending or blocked; 13: the file or a temporary";
}

// The rename reaches the disk with the folder only: a save whose folder was not flushed is not
// acknowledged.
TEST(ReplaceFile, AFailedFlushOfTheFolderFailsTheSave) {
    const test::TempDir dir;
    const auto image = dir.path() / "card.mfd";
    write_text(image, "old");
    test::fail_folder_fsync = true;
    const std::string message = failure_of(image, "new");
    test::fail_folder_fsync = false;
    EXPECT_NE(message.find("cannot flush the folder of " + image.string()), std::string::npos) << message;
    EXPECT_EQ(failure_of(image, "newer"), "replaced");
}

// A process id that no process has now.
pid_t gone_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(ReplaceFile, RemovesTheTemporariesOfKilledProcessesOnly) {
    const test::TempDir dir;
    const auto image = dir.path() / "card.json";
    write_text(image, "old");
    const std::string dead = ".card.json." + std::to_string(gone_process()) + ".0.tmp";
    const std::string alive = ".card.json.1.0.tmp";  // init never goes away
    const std::string other = ".other.json." + std::to_string(gone_process()) + ".0.tmp";
    for (const auto& name : {dead, alive, other}) write_text(dir.path() / name, "keys");
    remove_stale_temporaries(image);
    auto names = dir.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{alive, other, "card.json"}));
    write_text(dir.path() / dead, "keys");
    replace_file(image, "new");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / dead)) << "a save cleans up as well";
}

TEST(FileLock, OneHolderAtATimeNamedWhenAnotherGivesUp) {
    const test::TempDir dir;
    const auto image = dir.path() / "card.mfd";
    write_text(image, "card");
    auto first = std::make_unique<FileLock>(image, 0ms);
    try {
        FileLock second(image, 50ms);
        ADD_FAILURE() << "a second lock was granted";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(image.string()), std::string::npos) << message;
        // The process is named where the system lists its locks.
        if (std::ifstream("/proc/locks")) {
            EXPECT_NE(message.find("process " + std::to_string(::getpid())), std::string::npos) << message;
        }
    }
    first.reset();
    EXPECT_NO_THROW(FileLock(image, 0ms));
}

// The lock moves to the new file before it takes the old one's place: a process that opens the
// image at any moment finds it locked.
TEST(FileLock, HoldsThroughEveryReplacement) {
    const test::TempDir dir;
    const auto image = dir.path() / "card.mfd";
    std::filesystem::create_symlink("real.mfd", dir.path() / "card.mfd");
    write_text(dir.path() / "real.mfd", "0");
    FileLock lock(image, 0ms);
    for (const char* content : {"1", "2"}) {
        replace_file(image, content, &lock);
        const int fd = ::open(image.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1) << "unlocked after writing " << content;
        ::close(fd);
        EXPECT_THROW(FileLock(image, 0ms), std::runtime_error);
    }
    EXPECT_EQ(test::read_bytes(dir.path() / "real.mfd"), "2");
}

// An emulator's session holds the image: the other writers (convert, dump -o) keep out.
TEST(FileLock, KeepsOutAWriterThatHoldsNoLock) {
    const test::TempDir dir;
    const auto image = dir.path() / "card.mfd";
    write_text(image, "session");
    auto session = std::make_unique<FileLock>(image, 0ms);
    try {
        replace_file(image, "convert");
        ADD_FAILURE() << "replaced under the lock";
    } catch (const FileBusy& e) {
        EXPECT_NE(std::string(e.what()).find("is locked by"), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::read_bytes(image), "session");
    EXPECT_EQ(dir.names().size(), 1u);
    session.reset();
    EXPECT_EQ(failure_of(image, "convert"), "replaced");
}

// What another program put in place of the image, or wrote into it without the lock, is theirs:
// the session refuses to save its own idea of the card over it.
TEST(FileLock, ASessionDoesNotSaveOverAFileThatChangedUnderIt) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"replaced",
         [](const std::filesystem::path& image) {
             write_text(image.string() + ".other", "theirs");
             std::filesystem::rename(image.string() + ".other", image);
         },
         "replaced the file"},
        {"written into",
         [](const std::filesystem::path& image) { std::ofstream(image, std::ios::app) << " and theirs"; },
         "changed the file"},
    };
    for (const auto& c : cases) {
        const test::TempDir dir;
        const auto image = dir.path() / "card.mfd";
        write_text(image, "read");
        FileLock session(image, 0ms);
        replace_file(image, "saved", &session);
        c.change(image);
        const std::string after = test::read_bytes(image);
        EXPECT_NE(failure_of(image, "saved again", &session).find(c.reason), std::string::npos) << c.name;
        EXPECT_EQ(test::read_bytes(image), after) << c.name;
    }
}

TEST(FileLock, AWaitingProcessGetsTheFileOnceItIsLetGo) {
    const test::TempDir dir;
    const auto image = dir.path() / "card.mfd";
    write_text(image, "old");
    auto holder = std::make_unique<FileLock>(image, 0ms);
    const pid_t child = ::fork();
    if (child == 0) {
        // Waits while the parent writes the file and lets go; then must see what it wrote.
        try {
            FileLock waiting(image, 10s);
            ::_exit(test::read_bytes(image) == "new" ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    std::this_thread::sleep_for(100ms);
    replace_file(image, "new", holder.get());
    holder.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: it read the old file; 2: it gave up";
}

#endif

}  // namespace
}  // namespace cardimage
