// The file layouts against what their documentation fixes byte for byte, and the annotations of
// `trace show` for the frames of each family.
#include <gtest/gtest.h>

#include "capture/air.hpp"
#include "capture/link_frames.hpp"
#include "capture/pcapng.hpp"
#include "capture/show.hpp"

namespace capture {
namespace {

Bytes with_crc_if(Bytes bytes, Check check) { return check == Check::Crc ? with_crc(std::move(bytes)) : bytes; }

AirFrame frame(AirFrame::Kind kind, Bytes bytes, Check check = Check::Crc, std::uint8_t last_bits = 8) {
    AirFrame f;
    f.kind = kind;
    f.bytes = std::move(bytes);
    f.check = check;
    f.last_bits = last_bits;
    return f;
}
AirFrame reader(Bytes bytes, Check check = Check::Crc) {
    return frame(AirFrame::Kind::ReaderToCard, with_crc_if(bytes, check), check);
}
AirFrame card(Bytes bytes, Check check = Check::Crc) {
    return frame(AirFrame::Kind::CardToReader, with_crc_if(bytes, check), check);
}

TEST(CrcA, MatchesTheExamplesOfIso14443_3) {
    // ISO/IEC 14443-3 Annex B: 00 00 gives A0 1E, 12 34 gives 26 CF. HLTA and a SELECT as every
    // sniffer shows them.
    EXPECT_EQ(crc_a(Bytes{0x00, 0x00}), (std::array<std::uint8_t, 2>{0xA0, 0x1E}));
    EXPECT_EQ(crc_a(Bytes{0x12, 0x34}), (std::array<std::uint8_t, 2>{0x26, 0xCF}));
    EXPECT_EQ(with_crc({0x50, 0x00}), (Bytes{0x50, 0x00, 0x57, 0xCD}));
    EXPECT_EQ(with_crc({0x93, 0x70, 0x88, 0x04, 0xCF, 0xFF, 0xBC}),
              (Bytes{0x93, 0x70, 0x88, 0x04, 0xCF, 0xFF, 0xBC, 0x7F, 0xBB}));
    EXPECT_TRUE(crc_holds(Bytes{0x50, 0x00, 0x57, 0xCD}));
    EXPECT_FALSE(crc_holds(Bytes{0x50, 0x00, 0x57, 0xCE}));
}

TEST(Iso14443Packet, PseudoHeaderCarriesTheEventAndABigEndianLength) {
    struct Case {
        AirFrame frame;
        Bytes packet_start;
    };
    std::vector<Case> cases = {
        {reader({0x30, 0x04}), {0x00, 0xFE, 0x00, 0x04, 0x30, 0x04}},
        {card(Bytes(16, 0xAB)), {0x00, 0xFF, 0x00, 0x12, 0xAB}},
        {card({0x0A}, Check::NotCaptured), {0x00, 0xFB, 0x00, 0x01, 0x0A}},
        {reader(Bytes(16, 0), Check::NotCaptured), {0x00, 0xFA, 0x00, 0x10, 0x00}},
        {frame(AirFrame::Kind::FieldOff, {}), {0x00, 0xFD, 0x00, 0x00}},
        {frame(AirFrame::Kind::FieldOn, {}), {0x00, 0xFC, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        const Bytes p = iso14443_packet(c.frame);
        ASSERT_GE(p.size(), c.packet_start.size());
        EXPECT_TRUE(std::equal(c.packet_start.begin(), c.packet_start.end(), p.begin()));
        const auto back = from_iso14443_packet(p);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind, c.frame.kind);
        EXPECT_EQ(back->bytes, c.frame.data() ? c.frame.bytes : Bytes{});
    }
    EXPECT_FALSE(from_iso14443_packet(Bytes{0x00, 0xFE, 0x00, 0x05, 0x30}));  // length beyond the packet
    EXPECT_FALSE(from_iso14443_packet(Bytes{0x01, 0xFE, 0x00, 0x00}));        // another version
}

TEST(Pm3Trace, RecordsAreLittleEndianWithResponseBitAndParity) {
    AirFrame f = card({0x04, 0x00});
    f.check = Check::Bare;
    f.bytes = {0x04, 0x00};  // an ATQA: no CRC
    f.start_us = 100.0;      // 1356 carrier periods after the origin
    f.end_us = 100.0 + 1e6 / carrier_hz * 2436;
    Bytes out;
    append_pm3_record(out, f, 0);
    // start 1356 = 0x054C, duration 2436 = 0x0984, length 2 | response bit; 04 00; parity: 04 has
    // one bit set (parity bit 0), 00 none (parity bit 1): 01000000.
    EXPECT_EQ(out, (Bytes{0x4C, 0x05, 0x00, 0x00, 0x84, 0x09, 0x02, 0x80, 0x04, 0x00, 0x40}));

    AirFrame reqa = frame(AirFrame::Kind::ReaderToCard, {0x26}, Check::Bare, 7);
    reqa.start_us = reqa.end_us = 0;
    Bytes file;
    append_pm3_record(file, reqa, 0);
    append_pm3_record(file, f, 0);
    const auto frames = parse_pm3_trace(file);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_FALSE((*frames)[0].from_card());
    EXPECT_EQ((*frames)[0].bytes, Bytes{0x26});
    EXPECT_TRUE((*frames)[1].from_card());
    EXPECT_NEAR((*frames)[1].start_us, 100.0, 0.1);
    file.pop_back();
    EXPECT_FALSE(parse_pm3_trace(file)) << "a record cut short";
}

TEST(Pcapng, WrittenFilesReadBackWithTimesAndComments) {
    Bytes file = pcapng_header(linktype_iso14443);
    Packet a{1'700'000'000'123'456'789ull, iso14443_packet(reader({0x26}, Check::Bare)), ""};
    Packet b{1'700'000'000'223'456'789ull, iso14443_packet(card({1, 2, 3})), "key bytes masked"};
    for (const auto& p : {a, b}) {
        const Bytes block = pcapng_packet(p);
        EXPECT_EQ(block.size() % 4, 0u);
        file.insert(file.end(), block.begin(), block.end());
    }
    std::string error;
    const auto parsed = parse_pcapng(file, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->linktype, linktype_iso14443);
    ASSERT_EQ(parsed->packets.size(), 2u);
    EXPECT_EQ(parsed->packets[0].time_ns, a.time_ns);
    EXPECT_EQ(parsed->packets[1].data, b.data);
    file.resize(file.size() - 3);
    EXPECT_FALSE(parse_pcapng(file, error));
    EXPECT_FALSE(parse_pcapng(Bytes(40, 0), error));
}

TEST(TraceShow, NamesTheFramesOfEachFamily) {
    const AirFrame reqa = frame(AirFrame::Kind::ReaderToCard, {0x26}, Check::Bare, 7);
    const AirFrame anticoll = reader({0x95, 0x20}, Check::Bare);
    const AirFrame select = reader({0x93, 0x70, 0x88, 0x04, 0xCF, 0xFF, 0xBC});
    const AirFrame auth = reader({0x61, 0x07});
    const AirFrame read = reader({0x30, 0x04});
    const AirFrame rats = reader({0xE0, 0x80});
    const AirFrame apdu = reader({0x02, 0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00});
    const AirFrame first_part = reader({0x12, 0x00, 0xD6, 0x00, 0x00, 0x37, 0xD1, 0x01});
    const AirFrame more_part = reader({0x13, 1, 2, 3, 4, 5});
    const AirFrame last_part = reader({0x02, 6, 7});
    const AirFrame fetch = reader({0xA3});
    const AirFrame pps = reader({0xD0, 0x11, 0x00});
    struct Case {
        AirFrame frame;
        const AirFrame* request;
        std::string what;
    };
    const std::vector<Case> cases = {
        {reqa, nullptr, "REQA"},
        {card({0x44, 0x00}, Check::Bare), &reqa, "ATQA 0044"},
        {anticoll, nullptr, "ANTICOLLISION CL2"},
        {card({0x88, 0x04, 0xCF, 0xFF, 0xBC}, Check::Bare), &anticoll, "CT + UID 04CFFF, BCC ok"},
        {select, nullptr, "SELECT CL1 8804CFFF"},
        {card({0x04}), &select, "SAK 04 (UID not complete)"},
        {auth, nullptr, "AUTH-B block 7"},
        {card({1, 2, 3, 4}, Check::NotCaptured), &auth, "nT (authentication)"},
        {read, nullptr, "READ 4"},
        {card(Bytes(16, 0)), &read, "16 bytes"},
        {reader({0xA2, 0x05, 1, 2, 3, 4}), nullptr, "WRITE page 5: 01 02 03 04"},
        {frame(AirFrame::Kind::CardToReader, {0x0A}, Check::NotCaptured, 4), nullptr, "ACK"},
        {reader({0xC1, 0x08}), nullptr, "INCREMENT block 8"},
        {reader({0xB0, 0x08}), nullptr, "TRANSFER to block 8"},
        {reader({0x50, 0x00}), nullptr, "HALT"},
        {rats, nullptr, "RATS FSDI 8, CID 0"},
        {card({0x05, 0x78, 0x80, 0x70, 0x02}), &rats, "ATS 0578807002"},
        {apdu, nullptr, "I-block 0: SELECT by name D2760000850101"},
        {card({0x02, 0x90, 0x00}), &apdu, "I-block 0: SW 9000 ok"},
        {reader({0x03, 0x00, 0xB0, 0x00, 0x02, 0x0F}), nullptr, "I-block 1: READ BINARY offset 2, 15 bytes"},
        {reader({0xC2}), nullptr, "S-block DESELECT"},
        {first_part, nullptr, "I-block 0, chained: UPDATE BINARY offset 0, 55 bytes"},
        {card({0xA2}), &first_part, "R-block ACK 0"},
        {more_part, &first_part, "I-block 1, chained: 5 more bytes"},
        {last_part, &more_part, "I-block 0: last 2 bytes"},
        {card({0xF2, 0x01}), &last_part, "S-block WTX, WTXM 1"},
        {reader({0xFA, 0x03, 0x02}), &last_part, "S-block WTX, WTXM 2"},
        {card({0x12, 0xD1, 0x01, 0x67}), &apdu, "I-block 0, chained: 3 bytes"},
        {card({0x03, 0x00, 0x90, 0x00}), &fetch, "I-block 1: SW 9000 ok"},
        {reader({0x0A, 0x01, 0x00, 0xB0, 0x00, 0x00, 0x02}), nullptr, "I-block 0: READ BINARY offset 0, 2 bytes"},
        {pps, nullptr, "PPS, CID 0"},
        {card({0xD0}), &pps, "PPS response"},
        {frame(AirFrame::Kind::FieldOff, {}), nullptr, "field off"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe_air(c.frame, c.request), c.what) << testing::PrintToString(c.frame.bytes);
}

TEST(TraceShow, LinkFramesNameTheCommandAndCheckTheBcc) {
    const Bytes read{0x00, 0x46, 0x01, 0x04, 0xBC};
    EXPECT_EQ(describe_link({LinkEvent::HostToReader, false, read}, 0), "read, 1 data bytes, bcc ok");
    const Bytes bad{0x00, 0x46, 0x01, 0x04, 0xBD};
    EXPECT_EQ(describe_link({LinkEvent::HostToReader, false, bad}, 0), "read, 1 data bytes, BCC WRONG");
    const Bytes reply{0x00, 0x0A, 0x00, 0xF5};
    EXPECT_EQ(describe_link({LinkEvent::ReaderToHost, false, reply}, 0x46),
              "reply to read: status 0A, 0 data bytes, bcc ok");
    EXPECT_EQ(describe_link({LinkEvent::NoReply, false, {}}, 0x46), "no reply");

    Bytes file = pcapng_header(linktype_talvex_link);
    const Bytes block = pcapng_packet({1000, link_packet(LinkEvent::HostToReader, read, false), ""});
    file.insert(file.end(), block.begin(), block.end());
    std::string error;
    const auto shown = show_trace(file, error);
    ASSERT_TRUE(shown) << error;
    ASSERT_EQ(shown->frames.size(), 1u);
    EXPECT_EQ(shown->frames[0].from, "host");
    EXPECT_FALSE(show_trace(Bytes{1, 2, 3}, error));
}

TEST(TraceShow, ReadsTheOlderPcapLayoutToo) {
    // As text2pcap writes it: little-endian, microseconds, link type 264; one REQA.
    Bytes file{0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x08, 0x01, 0, 0};
    const Bytes packet{0x00, 0xFE, 0x00, 0x01, 0x26};
    const Bytes header{1, 0, 0, 0, 0x10, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0};
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), packet.begin(), packet.end());
    std::string error;
    const auto shown = show_trace(file, error);
    ASSERT_TRUE(shown) << error;
    EXPECT_EQ(shown->format, "pcap, ISO 14443 air frames");
    ASSERT_EQ(shown->frames.size(), 1u);
    EXPECT_EQ(shown->frames[0].what, "REQA");
    file.pop_back();
    EXPECT_FALSE(show_trace(file, error));
}

}  // namespace
}  // namespace capture
