#include "helpers.hpp"

namespace emulator::test {
namespace {

TEST(ReaderFrames, UnparsableFramesGetNoReply) {
    Reader reader;
    const Bytes cases[] = {
        {},                              // nothing
        {0x00, 0x45, 0x00},              // no check byte
        {0x00, 0x46, 0x02, 0x04, 0xBC},  // length byte says two, one arrived
        {0x00, 0x45, 0x00, 0xBB},        // check byte wrong
    };
    for (const auto& frame : cases) EXPECT_FALSE(reader.exchange(frame)) << frame.size();
    EXPECT_TRUE(reader.exchange(Bytes{0x00, 0x45, 0x00, 0xBA}));
}

// The check byte is taken a word at a time: every length a frame can have, from every position
// in memory, gives the complement of the exclusive-or of its bytes.
TEST(ReaderFrames, TheCheckByteOfEveryLengthAndAlignment) {
    Bytes memory(8 + 255 + 4);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t size = 0; size <= 255 + 3; ++size) {
            const auto bytes = std::span<const std::uint8_t>(memory).subspan(offset, size);
            std::uint8_t x = 0;
            for (const auto b : bytes) x ^= b;
            ASSERT_EQ(bcc(bytes), static_cast<std::uint8_t>(~x)) << "offset " << offset << ", size " << size;
        }
    }
}

TEST(ReaderFrames, UnknownCodeAndWrongLengthAreRefused) {
    Reader reader;
    EXPECT_EQ(send(reader, 0x99).status, Status::NotSupported);
    EXPECT_EQ(send(reader, 0x46, {1, 2}).status, Status::BadArgument);
    EXPECT_EQ(send(reader, 0x3F, {0}).status, Status::BadArgument);
}

TEST(ReaderFrames, ReplyFrameCarriesStatusAndData) {
    Reader reader;
    const auto reply = reader.exchange(make_frame(0x61, Bytes{0x00, 0x02}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{0x00, 0x00, 0x02, 0x00, 0x00, static_cast<std::uint8_t>(~0x02)}));
}

TEST(ReaderDevice, InfoControlBitAndBuzzer) {
    ReaderOptions options;
    options.identity = std::string(70, 'x');
    Reader reader(options);
    EXPECT_EQ(send(reader, 0x4F).data, Bytes(60, 'x'));
    EXPECT_FALSE(reader.control_bit());
    EXPECT_EQ(send(reader, 0x50).status, Status::Ok);
    EXPECT_TRUE(reader.control_bit());
    EXPECT_EQ(send(reader, 0x51).status, Status::Ok);
    EXPECT_FALSE(reader.control_bit());
    EXPECT_EQ(send(reader, 0x52).status, Status::Ok);

    EXPECT_EQ(send(reader, 0x60, {5, 3, 0xAA, 2}).status, Status::Ok);
    ASSERT_EQ(reader.beeps().size(), 2u);
    EXPECT_EQ(reader.beeps()[1].on, std::chrono::milliseconds(50));
    EXPECT_EQ(reader.beeps()[1].off, std::chrono::milliseconds(30));
}

TEST(ReaderEeprom, WritesAndReadsBackWithinItsSize) {
    Reader reader;
    EXPECT_EQ(send(reader, 0x62, {250, 6, 1, 2, 3, 4, 5, 6}).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x61, {252, 4}).data, (Bytes{3, 4, 5, 6}));
    EXPECT_EQ(reader.eeprom()[250], 1);

    struct Case {
        std::uint8_t code;
        Bytes data;
        Status status;
    };
    const Case cases[] = {
        {0x61, {255, 1}, Status::Ok},
        {0x61, {255, 2}, Status::BadArgument},  // runs past 256
        {0x61, {0, 61}, Status::BadArgument},   // more than a reply holds
        {0x62, {253, 4, 1, 2, 3, 4}, Status::BadArgument},
        {0x62, {0, 3, 1, 2}, Status::BadArgument},  // count disagrees with the bytes
        {0x62, {0}, Status::BadArgument},
        {0x62, {9, 0}, Status::Ok},
    };
    for (const auto& c : cases) EXPECT_EQ(send(reader, c.code, c.data).status, c.status) << int(c.data[0]);
    EXPECT_EQ(reader.eeprom()[253], 4);  // the refused write changed nothing
}

}  // namespace
}  // namespace emulator::test
