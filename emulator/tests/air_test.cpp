// The frames the reader puts on the air for each command, as a capture shows them.
#include <capture/air.hpp>

#include "helpers.hpp"

namespace emulator::test {
namespace {

using capture::AirFrame;
using capture::Check;
using Kind = AirFrame::Kind;

class AirTest : public ::testing::Test {
  protected:
    AirTest() : reader_(options()) {}

    ReaderOptions options() {
        ReaderOptions o;
        o.air = [this](std::span<const AirFrame> frames) {
            frames_.insert(frames_.end(), frames.begin(), frames.end());
        };
        return o;
    }
    // The frames of one command alone.
    std::vector<AirFrame> of(std::uint8_t code, const Bytes& data = {}) {
        frames_.clear();
        send(reader_, code, data);
        return frames_;
    }

    Reader reader_;
    std::vector<AirFrame> frames_;
};

TEST_F(AirTest, ActivationFramesAreThoseOfIso14443_3) {
    reader_.place(blank_classic(ClassicSize::K1));
    auto f = of(0x41, {0x52});
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].bytes, Bytes{0x52});
    EXPECT_EQ(f[0].last_bits, 7);
    EXPECT_EQ(f[1].kind, Kind::CardToReader);
    EXPECT_EQ(f[1].bytes, (Bytes{0x04, 0x00}));
    f = of(0x74, {0x93, 0x20});
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].bytes, (Bytes{0x11, 0x22, 0x33, 0x44, 0x11 ^ 0x22 ^ 0x33 ^ 0x44}));
    EXPECT_EQ(f[1].check, Check::Bare);
    f = of(0x75, {0x93, 0x11, 0x22, 0x33, 0x44});
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].bytes, capture::with_crc({0x93, 0x70, 0x11, 0x22, 0x33, 0x44, 0x44}));
    EXPECT_EQ(f[1].bytes, capture::with_crc({0x08}));
    EXPECT_LT(f[0].end_us, f[1].start_us) << "the card answers after the reader's frame";
}

TEST_F(AirTest, ClassicSessionShowsItsAuthenticationAndMasksTheTrailersKeys) {
    reader_.place(blank_classic(ClassicSize::K1));
    ASSERT_EQ(activate(reader_).status, Status::Ok);
    auto f = of(0x73, cat({{0x00, 0x03}, key_bytes(transport_key)}));
    ASSERT_EQ(f.size(), 4u) << "AUTH, nT, nR aR, aT";
    EXPECT_EQ(f[0].bytes, capture::with_crc({0x60, 0x03}));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(f[i].check, Check::NotCaptured);
    for (const auto& frame : f)
        for (std::size_t i = 0; i + 5 < frame.bytes.size(); ++i)
            EXPECT_FALSE(std::equal(transport_key.begin(), transport_key.end(), frame.bytes.begin() + i));

    f = of(0x46, {0x03});
    ASSERT_EQ(f.size(), 2u);
    EXPECT_TRUE(f[1].masked);
    EXPECT_EQ(f[1].check, Check::NotCaptured);
    EXPECT_EQ(f[1].bytes, (Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69, 0, 0, 0, 0, 0, 0}));

    f = of(0x47, cat({{0x01}, Bytes(16, 0x5A)}));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].bytes, capture::with_crc({0xA0, 0x01}));
    EXPECT_EQ(f[1].bytes, Bytes{0x0A});
    EXPECT_EQ(f[1].last_bits, 4);
    EXPECT_EQ(f[2].bytes, capture::with_crc(Bytes(16, 0x5A)));
    EXPECT_FALSE(f[2].masked);

    // A wrong key: the card keeps silent after the reader's answer.
    ASSERT_EQ(activate(reader_).status, Status::Ok);
    f = of(0x73, cat({{0x00, 0x03}, Bytes(6, 0x01)}));
    EXPECT_EQ(f.size(), 3u);
}

TEST_F(AirTest, NoncesNeverStartLikeAFrameADissectorKnows) {
    reader_.place(blank_classic(ClassicSize::K1));
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(activate(reader_).status, Status::Ok);
        for (const auto& frame : of(0x73, cat({{0x00, 0x03}, key_bytes(transport_key)}))) {
            if (frame.check != Check::NotCaptured) continue;
            const std::uint8_t b = frame.bytes[0];
            EXPECT_NE(b & 0x02, 0x02) << "an I-, R- or S-block";
            EXPECT_TRUE(b != 0x05 && b != 0x50 && b != 0x1D && b != 0xE0 && (b & 0xF8) != 0x90) << int(b);
        }
    }
}

TEST_F(AirTest, BlockProtocolNumbersItsIBlocksAndTheFieldIsSeen) {
    Bytes file(64, 0);
    file[1] = 0x05;
    reader_.place(std::make_shared<Type4Card>(Bytes{0x04, 1, 2, 3, 4, 5, 6}, 0x0344, 0x20, file));
    ASSERT_EQ(activate(reader_).status, Status::Ok);
    auto f = of(0x7A, {0x80});
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].bytes, capture::with_crc({0xE0, 0x80}));
    const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
    for (std::uint8_t pcb : {0x02, 0x03, 0x02}) {
        f = of(0x7D, select);
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].bytes.front(), pcb);
        EXPECT_EQ(f[1].bytes.front(), pcb);
        EXPECT_TRUE(capture::crc_holds(f[1].bytes));
    }
    f = of(0x4E, {0x05});
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].kind, Kind::FieldOff);
    EXPECT_EQ(f[1].kind, Kind::FieldOn);
    EXPECT_NEAR(f[1].start_us - f[0].start_us, 5000, 1);
    EXPECT_TRUE(of(0x4F).empty()) << "the reader's own commands never reach the air";
}

}  // namespace
}  // namespace emulator::test
