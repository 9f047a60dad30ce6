// The timing model: each command costs on the air what the README's table says, the USB link
// what its options say, failures what reaches the card, and the account sums them by kind.
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "helpers.hpp"

namespace emulator::test {
namespace {

const Bytes sixteen(16, 0x3C);
const ClassicKey no_key{};

// The rows of the README's per-command table that carry a number: "| 0x46 | read | ... | 2007.4 |".
std::multimap<std::string, double> readme_air_times() {
    std::ifstream file(EMULATOR_README);
    std::multimap<std::string, double> rows;
    const std::regex row(R"(^\| (0x[0-9A-F]{2}) \| ([^|]+?) \| [^|]+ \| ([0-9]+\.[0-9]) \|$)");
    for (std::string line; std::getline(file, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row)) rows.emplace(m[1].str() + " " + m[2].str(), std::stod(m[3].str()));
    }
    return rows;
}

// The card the command goes to, brought to the state it needs, and the command's frame data.
struct Case {
    std::string row;  // code and name as in the README
    std::function<std::shared_ptr<Card>()> card;
    std::function<void(Reader&)> prepare;
    std::uint8_t code;
    Bytes data;
};

std::shared_ptr<Card> classic() { return blank_classic(ClassicSize::K1); }
std::shared_ptr<Card> ultralight() { return blank_page_card(PageLayout::ultralight()); }
// Its key, page 3, is 00 00 00 00.
std::shared_ptr<Card> shc1102() {
    Bytes memory(64, 0);
    std::copy_n(Bytes{0x5C, 0x11, 0x02, 0x33}.begin(), 4, memory.begin());
    return std::make_shared<Shc1102Card>(0x0004, 0x00, std::move(memory));
}
std::shared_ptr<Card> type4() {
    return std::make_shared<Type4Card>(Bytes{0x04, 0x7C, 0x55, 0x12, 0x9B, 0x2E, 0x80}, 0x0344, 0x20,
                                       Bytes{0x00, 0x00, 0, 0});
}

void nothing(Reader&) {}
void woken(Reader& r) { send(r, 0x41, {0x26}); }
void anticollided(Reader& r) {
    woken(r);
    send(r, 0x42, {0x00});
}
void selected(Reader& r) { ASSERT_EQ(activate(r).status, Status::Ok); }
void authenticated(Reader& r) {
    selected(r);
    ASSERT_EQ(send(r, 0x73, cat({{0x60, 4}, key_bytes(transport_key)})).status, Status::Ok);
}
void value_block_ready(Reader& r) {
    authenticated(r);
    ASSERT_EQ(send(r, 0x47, {5, 100, 0, 0, 0, 155, 255, 255, 255, 100, 0, 0, 0, 5, 250, 5, 250}).status, Status::Ok);
}
void key_loaded(Reader& r) {
    selected(r);
    ASSERT_EQ(send(r, 0x4C, cat({{0x60, 1}, key_bytes(transport_key)})).status, Status::Ok);
}
void shc_authenticated(Reader& r) {
    selected(r);
    ASSERT_EQ(send(r, 0x80, {0, 0, 0, 0, 0}).status, Status::Ok);
}
void in_protocol(Reader& r) {
    selected(r);
    ASSERT_EQ(send(r, 0x7A, {0x50}).status, Status::Ok);
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        {"0x41 request", classic, nothing, 0x41, {0x26}},
        {"0x42 anticollision", classic, woken, 0x42, {0x00}},
        {"0x43 select", classic, anticollided, 0x43, {0x11, 0x22, 0x33, 0x44}},
        {"0x45 halt", classic, selected, 0x45, {}},
        {"0x73 authenticate", classic, selected, 0x73, cat({{0x60, 4}, key_bytes(transport_key)})},
        {"0x46 read", classic, authenticated, 0x46, {4}},
        {"0x47 write (Classic)", classic, authenticated, 0x47, cat({{5}, sixteen})},
        {"0x47 write (page card: compatibility write)", ultralight, selected, 0x47, cat({{4}, sixteen})},
        {"0x76 write page", ultralight, selected, 0x76, {4, 1, 2, 3, 4}},
        {"0x70 value and transfer", classic, value_block_ready, 0x70, {0xC1, 5, 1, 0, 0, 0, 5}},
        {"0x53 verify", classic, key_loaded, 0x53, cat({{0x11, 0x22, 0x33, 0x44, 0x60, 4}, Bytes(16, 0)})},
        {"0x80 SHC1102 authenticate", shc1102, selected, 0x80, {0, 0, 0, 0, 0}},
        {"0x81 SHC1102 read", shc1102, selected, 0x81, {4}},
        {"0x82 SHC1102 write", shc1102, shc_authenticated, 0x82, {4, 1, 2, 3, 4}},
        {"0x7A RATS", type4, selected, 0x7A, {0x50}},
        {"0x7B deselect", type4, in_protocol, 0x7B, {0x00}},
    };
    return all;
}

// The cost of one exchange after the preparation, which is not counted.
TimingAccount::Line cost_of(Reader& reader, std::uint8_t code, const Bytes& data, Status expected = Status::Ok) {
    reader.clear_timing();
    EXPECT_EQ(send(reader, code, data).status, expected) << "command " << int(code);
    return reader.timing().total();
}

TEST(TimingModel, EveryCommandCostsOnTheAirWhatTheReadmeTableSays) {
    const auto table = readme_air_times();
    ASSERT_EQ(table.size(), cases().size()) << "a row of the table without a case here, or the other way round";
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.row);
        const auto row = table.find(c.row);
        ASSERT_NE(row, table.end());
        Reader reader;
        reader.place(c.card());
        c.prepare(reader);
        const auto line = cost_of(reader, c.code, c.data);
        EXPECT_EQ(line.exchanges, 1u);
        EXPECT_NEAR(line.cost.air_us, row->second, 0.05);
        EXPECT_DOUBLE_EQ(line.cost.bound_us, c.code == 0x7A ? line.cost.bound_us : line.cost.air_us);
    }
}

// The frames as the card datasheets draw them: 368 µs for a 4-byte command, 1548 µs for 18 bytes
// from the card, 1558 µs for 18 bytes from the reader, 57 µs for an ACK.
TEST(TimingModel, FramesLastAsTheDatasheetsDrawThem) {
    EXPECT_NEAR(timing::reader_frame_bits(4) * timing::bit_us, 368, 0.5);
    EXPECT_NEAR(timing::card_frame_bits(18) * timing::bit_us, 1548, 0.5);
    EXPECT_NEAR(timing::reader_frame_bits(18) * timing::bit_us, 1558, 0.5);
    EXPECT_NEAR(timing::reader_frame_bits(8) * timing::bit_us, 708, 0.5);
    EXPECT_NEAR(timing::ack_bits * timing::bit_us, 57, 0.5);
    EXPECT_NEAR(timing::frame_waiting_us(7), 38664.3, 0.1);
}

TEST(TimingModel, UsbTransfersFollowTheConnectionOptions) {
    struct Usb {
        double interval_ms;
        unsigned frames;
        double usb_us;  // both directions of one exchange
    };
    for (const Usb u : {Usb{1, 1, 2000}, Usb{2, 3, 12000}, Usb{0.125, 1, 250}}) {
        Reader reader(ReaderOptions{.usb = {u.interval_ms, u.frames}});
        const auto line = cost_of(reader, 0x4F, {});
        EXPECT_DOUBLE_EQ(line.cost.usb_us, u.usb_us);
        EXPECT_DOUBLE_EQ(line.cost.reader_us, timing::reader_us);
        EXPECT_DOUBLE_EQ(line.cost.air_us, 0);  // the reader's own identity: no card involved
    }
    // A frame the reader cannot parse goes out and is never answered.
    Reader reader;
    EXPECT_FALSE(reader.exchange(Bytes{0x00, 0x45, 0x00, 0x00}));
    const auto& unanswered = reader.timing().line(CommandKind::Unanswered);
    EXPECT_EQ(unanswered.exchanges, 1u);
    EXPECT_DOUBLE_EQ(unanswered.cost.usb_us, 1000);
}

TEST(TimingModel, FailuresCostWhatReachedTheCard) {
    using timing::bit_us;
    const double nak_after_command =
        timing::reader_frame_bits(4) * bit_us + timing::reply_delay_us + timing::ack_bits * bit_us;
    const double silent_request = timing::short_frame_bits * bit_us + timing::no_answer_us;
    struct Failure {
        const char* what;
        std::function<void(Reader&)> prepare;
        std::uint8_t code;
        Bytes data;
        Status status;
        double air_us;
    };
    const Failure failures[] = {
        {"no card answers a request", [](Reader&) {}, 0x41, {0x26}, Status::NoCard, silent_request},
        {"read with nothing selected", nothing, 0x46, {4}, Status::NoCard, 0},
        {"read outside the sector authenticated", authenticated, 0x46, {8}, Status::AccessDenied, nak_after_command},
        {"block 0 written",
         [](Reader& r) {
             selected(r);
             send(r, 0x73, cat({{0x60, 0}, key_bytes(transport_key)}));
         },
         0x47, cat({{0}, sixteen}), Status::CardRefused, nak_after_command},
        {"a wrong key", selected, 0x73, cat({{0x60, 4}, key_bytes(no_key)}), Status::AuthFailed,
         timing::reader_frame_bits(4) * bit_us + timing::reply_delay_us + timing::card_frame_bits(4) * bit_us +
             timing::turnaround_us + timing::reader_frame_bits(8) * bit_us + timing::no_answer_us},
        {"a bad argument", selected, 0x41, {0x99}, Status::BadArgument, 0},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        Reader reader;
        if (std::string(f.what) != "no card answers a request") reader.place(classic());
        f.prepare(reader);
        EXPECT_NEAR(cost_of(reader, f.code, f.data, f.status).cost.air_us, f.air_us, 0.01);
    }
}

TEST(TimingModel, ResetBuzzerAndTheFieldTurnedBackOnTakeTheirTime) {
    Reader reader;
    reader.place(classic());
    EXPECT_DOUBLE_EQ(cost_of(reader, 0x4E, {20}).cost.air_us, 20000 + timing::power_up_us);
    EXPECT_DOUBLE_EQ(cost_of(reader, 0x60, {5, 3, 0, 2}).cost.air_us, 2 * (50 + 30) * 1000.0);
    EXPECT_DOUBLE_EQ(cost_of(reader, 0x3F, {}).cost.air_us, 0);  // close: the field goes off
    EXPECT_NEAR(cost_of(reader, 0x41, {0x26}).cost.air_us, timing::power_up_us + 374.3, 0.05);
    // The card, READY now, keeps silent; the field is on already.
    EXPECT_NEAR(cost_of(reader, 0x41, {0x26}, Status::NoCard).cost.air_us,
                timing::short_frame_bits * timing::bit_us + timing::no_answer_us, 0.01);
}

// An APDU costs its I-block both ways; the bound takes the frame waiting time of the card's ATS.
TEST(TimingModel, ApduTakesItsIBlockAndIsBoundByTheFrameWaitingTime) {
    Reader reader;
    reader.place(type4());
    in_protocol(reader);
    const Bytes select_application{0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
    const auto line = cost_of(reader, 0x7D, select_application);
    const double out = timing::reader_frame_bits(1 + 13 + 2) * timing::bit_us;
    const double in = timing::card_frame_bits(1 + 2 + 2) * timing::bit_us;  // 90 00
    EXPECT_NEAR(line.cost.air_us, out + timing::reply_delay_us + in, 0.01);
    EXPECT_NEAR(line.cost.bound_us, out + timing::frame_waiting_us(7) + in, 0.01);  // ATS TB(1) 0x70: FWI 7
    EXPECT_NE(timing_report(reader.timing(), reader.usb_timing(), "").find("at most"), std::string::npos);
}

TEST(TimingModel, TheAccountSumsBySessionAndKind) {
    Reader reader;
    reader.place(classic());
    authenticated(reader);
    for (std::uint8_t b = 4; b < 8; ++b) send(reader, 0x46, {b});
    const auto& reads = reader.timing().line(CommandKind::Read);
    EXPECT_EQ(reads.exchanges, 4u);
    EXPECT_NEAR(reads.cost.air_us, 4 * 2007.4, 0.2);
    EXPECT_EQ(reader.timing().line(CommandKind::Authenticate).exchanges, 1u);
    const auto total = reader.timing().total();
    EXPECT_EQ(total.exchanges, 9u);  // halt, request, anticollision, select, authentication, four reads
    const std::string report = timing_report(reader.timing(), reader.usb_timing(), "> ");
    EXPECT_NE(report.find("> read                   4"), std::string::npos) << report;
    EXPECT_NE(report.find("> total"), std::string::npos) << report;
    EXPECT_EQ(report.find("at most"), std::string::npos) << report;  // no -4 card: no bound beyond the total
}

}  // namespace
}  // namespace emulator::test
