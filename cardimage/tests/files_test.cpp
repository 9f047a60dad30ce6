#include "cardimage/files.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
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
