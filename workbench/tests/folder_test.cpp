#include "folder.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class FolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        top = fs::temp_directory_path() / ("workbench-folder-" + std::to_string(::getpid()));
        fs::remove_all(top);
        fs::create_directories(top / "cards" / "sub");
        put(top / "secret.txt", "outside");
        put(top / "cards" / "a.mfd", "inside");
        put(top / "cards" / "sub" / "b.mfd", "deeper");
        fs::create_symlink(top / "secret.txt", top / "cards" / "link.mfd");
        fs::create_directory_symlink(top, top / "cards" / "up");
    }
    void TearDown() override { fs::remove_all(top); }
    static void put(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string get(const fs::path& path) {
        std::string text(static_cast<std::size_t>(fs::file_size(path)), '\0');
        std::ifstream(path).read(text.data(), static_cast<std::streamsize>(text.size()));
        return text;
    }
    fs::path top;
};

TEST_F(FolderTest, ReadsInsideOnly) {
    const workbench::Folder folder(top / "cards");
    EXPECT_EQ(folder.read("a.mfd", 100), "inside");
    EXPECT_EQ(folder.read("sub/b.mfd", 100), "deeper");
    for (const char* path : {"../secret.txt", "/etc/passwd", "link.mfd", "up/secret.txt", "sub/../a.mfd", "./a.mfd",
                             "sub//b.mfd", "", "sub", "a.mfd/"})
        EXPECT_THROW(folder.read(path, 100), workbench::FolderError) << path;
    EXPECT_THROW(folder.read("a.mfd", 3), workbench::FolderError);
}

TEST_F(FolderTest, WritesReplaceLinksNotTheirTargets) {
    const workbench::Folder folder(top / "cards");
    folder.write("link.mfd", "new");
    EXPECT_FALSE(fs::is_symlink(top / "cards" / "link.mfd"));
    EXPECT_EQ(get(top / "cards" / "link.mfd"), "new");
    EXPECT_EQ(get(top / "secret.txt"), "outside");
    EXPECT_THROW(folder.write("up/secret.txt", "x"), workbench::FolderError);
    EXPECT_THROW(folder.write("../secret.txt", "x"), workbench::FolderError);
    EXPECT_EQ(get(top / "secret.txt"), "outside");
    // A file written anew is its owner's alone; one replaced keeps its mode.
    folder.write("new.nfc", "n");
    EXPECT_EQ(fs::status(top / "cards" / "new.nfc").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ::chmod((top / "cards" / "a.mfd").c_str(), 0644);
    folder.write("a.mfd", "changed");
    EXPECT_EQ(get(top / "cards" / "a.mfd"), "changed");
    EXPECT_EQ(fs::status(top / "cards" / "a.mfd").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    for (const auto& entry : fs::directory_iterator(top / "cards"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
}

TEST_F(FolderTest, ListsFoldersAndFilesButNoLinks) {
    const workbench::Folder folder(top / "cards");
    for (int twice = 0; twice < 2; ++twice) {
        const auto entries = folder.list("");
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, "sub");
        EXPECT_TRUE(entries[0].directory);
        EXPECT_EQ(entries[1].name, "a.mfd");
    }
    EXPECT_EQ(folder.list("sub").size(), 1u);
    EXPECT_THROW(folder.list("up"), workbench::FolderError);
}

}  // namespace
