#include "test_support.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace cardimage {
namespace {

TEST(Save, WritesEveryFormatAndLeavesNoTemporary) {
    const test::TempDir dir;
    const Image image = test::counting_image(Family::Classic1K);
    for (const char* name : {"c.mfd", "c.eml", "c.json", "c.nfc"}) {
        const auto path = dir.path() / name;
        save(image, path, *format_for(path));
        EXPECT_EQ(test::read_bytes(path), to_text(image, *format_for(path)));
        const Image back = load(path);
        EXPECT_EQ(back.memory, image.memory) << name;
        EXPECT_EQ(back.uid, image.uid) << name;
    }
    EXPECT_EQ(dir.names().size(), 4u);
}

TEST(Save, ReplacesAnOldFileAndKeepsItsPermissions) {
    const test::TempDir dir;
    const auto path = dir.path() / "card.mfd";
    save(test::counting_image(Family::Classic1K), path, Format::Raw);
#ifndef _WIN32  // Windows files have no permission bits to keep
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
#endif
    Image changed = test::counting_image(Family::Classic1K);
    changed.memory[17] ^= 0xFF;
    save(changed, path, Format::Raw);
    EXPECT_EQ(load(path).memory, changed.memory);
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
#endif
    EXPECT_EQ(dir.names().size(), 1u);
}

// A rename onto a folder fails after the data was written: the temporary must go.
TEST(Save, FailureRemovesTheTemporaryAndReportsIt) {
    const test::TempDir dir;
    const auto target = dir.path() / "taken.nfc";
    std::filesystem::create_directory(target);
    std::filesystem::create_directory(target / "inside");
    EXPECT_THROW(save(test::counting_image(Family::Ntag213), target, Format::FlipperNfc), std::runtime_error);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"taken.nfc"});

    EXPECT_THROW(save(test::counting_image(Family::Ntag213), dir.path() / "no" / "such.nfc", Format::FlipperNfc),
                 std::runtime_error);
}

TEST(Save, RefusesAnInconsistentImageBeforeTouchingTheFile) {
    const test::TempDir dir;
    const auto path = dir.path() / "card.eml";
    Image image = test::counting_image(Family::Classic1K);
    image.memory.resize(1000);
    EXPECT_THROW(save(image, path, Format::Eml), std::invalid_argument);
    image = test::counting_image(Family::Classic1K);
    image.uid.resize(5);
    EXPECT_THROW(save(image, path, Format::Eml), std::invalid_argument);
    EXPECT_TRUE(dir.names().empty());
}

}  // namespace
}  // namespace cardimage
