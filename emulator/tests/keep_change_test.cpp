// A reader whose changes must be kept (an image written back) acknowledges a change only once it
// is kept; one that cannot be kept is undone and answered "not stored".
#include "helpers.hpp"

#include <functional>
#include <string>

namespace emulator::test {
namespace {

// A reader with one card whose every change goes to `keep`, which counts its calls.
struct KeptReader {
    explicit KeptReader(std::shared_ptr<Card> c) : card(std::move(c)), reader(options()) { reader.place(card); }

    ReaderOptions options() {
        ReaderOptions o;
        o.keep_change = [this](const Card& changed) {
            ++calls;
            EXPECT_EQ(&changed, card.get());
            kept.assign(changed.kept_memory().begin(), changed.kept_memory().end());
            return keeps;
        };
        return o;
    }

    std::shared_ptr<Card> card;
    Reader reader;
    bool keeps = true;
    int calls = 0;
    Bytes kept;  // what the last call was given
};

Bytes memory_of(const Card& card) { return {card.kept_memory().begin(), card.kept_memory().end()}; }

struct ChangeCase {
    std::string name;
    std::function<std::shared_ptr<Card>()> make;
    std::function<void(Reader&)> prepare;  // activation and whatever the command needs first
    std::uint8_t code;
    Bytes data;
};

void authenticate_classic(Reader& r) {
    ASSERT_EQ(activate(r).status, Status::Ok);
    ASSERT_EQ(send(r, 0x73, cat({{0x00, 8}, key_bytes(transport_key)})).status, Status::Ok);
}

std::shared_ptr<Card> classic_with_purse() {
    auto card = blank_classic(ClassicSize::K1);
    Reader setup;
    setup.place(card);
    authenticate_classic(setup);
    const auto block = value_block(100, 8);
    EXPECT_EQ(send(setup, 0x47, cat({{8}, Bytes(block.begin(), block.end())})).status, Status::Ok);
    return card;
}

std::shared_ptr<Card> type4_card() {
    Bytes file(64, 0);
    return std::make_shared<Type4Card>(Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0x0344, 0x20, file);
}

void open_ndef_file(Reader& r) {
    ASSERT_EQ(activate(r).status, Status::Ok);
    ASSERT_EQ(send(r, 0x7A, {0x50}).status, Status::Ok);
    ASSERT_EQ(send(r, 0x7D, {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00}).data,
              (Bytes{0x90, 0x00}));
    ASSERT_EQ(send(r, 0x7D, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x04}).data, (Bytes{0x90, 0x00}));
}

std::vector<ChangeCase> change_cases() {
    const Bytes pattern{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};
    const Bytes ten{10, 0, 0, 0};
    return {
        {"write", [] { return blank_classic(ClassicSize::K1); }, authenticate_classic, 0x47, cat({{9}, pattern})},
        {"trailer", [] { return blank_classic(ClassicSize::K1); }, authenticate_classic, 0x47,
         cat({{11}, Bytes(6, 0x12), {0xFF, 0x07, 0x80, 0x69}, Bytes(6, 0x34)})},
        {"decrement", classic_with_purse, authenticate_classic, 0x70, cat({{0xC0, 8}, ten, {8}})},
        {"increment to another block", classic_with_purse, authenticate_classic, 0x70, cat({{0xC1, 8}, ten, {9}})},
        {"value in place", classic_with_purse, authenticate_classic, 0x77, cat({{0xC0, 8}, ten})},
        {"page write",
         [] { return blank_page_card(PageLayout::ntag213()); },
         [](Reader& r) { ASSERT_EQ(activate(r).status, Status::Ok); },
         0x76,
         {4, 1, 2, 3, 4}},
        {"page compatibility write", [] { return blank_page_card(PageLayout::ntag213()); },
         [](Reader& r) { ASSERT_EQ(activate(r).status, Status::Ok); }, 0x47, cat({{5}, pattern})},
        {"NDEF update", type4_card, open_ndef_file, 0x7D, {0x00, 0xD6, 0x00, 0x02, 0x03, 0xD0, 0x00, 0x00}},
    };
}

TEST(KeepChange, AChangeIsAcknowledgedOnlyOnceItIsKept) {
    for (const auto& c : change_cases()) {
        SCOPED_TRACE(c.name);
        KeptReader r(c.make());
        c.prepare(r.reader);
        const Bytes before = memory_of(*r.card);
        r.calls = 0;
        const auto answer = send(r.reader, c.code, c.data);
        EXPECT_EQ(answer.status, Status::Ok);
        EXPECT_EQ(r.calls, 1);
        EXPECT_NE(memory_of(*r.card), before);
        EXPECT_EQ(r.kept, memory_of(*r.card)) << "the keeper saw the card as changed";
    }
}

TEST(KeepChange, AChangeThatCannotBeKeptIsUndoneAndAnsweredNotStored) {
    for (const auto& c : change_cases()) {
        SCOPED_TRACE(c.name);
        KeptReader r(c.make());
        c.prepare(r.reader);
        const Bytes before = memory_of(*r.card);
        r.keeps = false;
        const auto answer = send(r.reader, c.code, c.data);
        EXPECT_EQ(answer.status, Status::NotStored);
        EXPECT_TRUE(answer.data.empty());
        EXPECT_EQ(memory_of(*r.card), before);
        // The session goes on: the same change succeeds once it can be kept.
        r.keeps = true;
        EXPECT_EQ(send(r.reader, c.code, c.data).status, Status::Ok);
        EXPECT_NE(memory_of(*r.card), before);
    }
}

TEST(KeepChange, ATrailerChangeNotKeptLeavesItsRulesInForce) {
    KeptReader r(blank_classic(ClassicSize::K1));
    authenticate_classic(r.reader);
    // The data blocks of sector 2 closed to every key (111); the trailer as it was.
    const auto closed = cardrules::access::encode({7, 7, 7, 1});
    const Bytes write_closed =
        cat({{11}, key_bytes(transport_key), {closed.begin(), closed.end()}, {0x69}, key_bytes(transport_key)});
    r.keeps = false;
    EXPECT_EQ(send(r.reader, 0x47, write_closed).status, Status::NotStored);
    r.keeps = true;
    // The same authentication goes by the trailer the card still holds, then by the one kept.
    EXPECT_EQ(send(r.reader, 0x46, {8}).status, Status::Ok);
    EXPECT_EQ(send(r.reader, 0x47, write_closed).status, Status::Ok);
    EXPECT_EQ(send(r.reader, 0x46, {8}).status, Status::AccessDenied);
}

TEST(KeepChange, CommandsThatChangeNothingAreNotKept) {
    KeptReader r(classic_with_purse());
    authenticate_classic(r.reader);
    r.keeps = false;
    EXPECT_EQ(send(r.reader, 0x46, {8}).status, Status::Ok);
    // Refused changes change nothing either: a write to a sector not authenticated, a value
    // operation on a block that holds no value.
    EXPECT_EQ(send(r.reader, 0x47, cat({{12}, Bytes(16, 0)})).status, Status::AccessDenied);
    EXPECT_EQ(send(r.reader, 0x70, {0xC0, 9, 1, 0, 0, 0, 9}).status, Status::ValueFormat);
    EXPECT_EQ(send(r.reader, 0x4C, cat({{0x00, 1}, key_bytes(transport_key)})).status, Status::Ok);
    EXPECT_EQ(r.calls, 0);
}

}  // namespace
}  // namespace emulator::test
