#include <gtest/gtest.h>

#include <string>

#include "cardrules/access.hpp"
#include "cases.hpp"

namespace cardrules::access {
namespace {

using cardrules_test::bytes_of;
using cardrules_test::condition_of;

// The datasheet's wording of a cell.
Keys keys_of_cell(const std::string& cell) {
    if (cell == "key A|B") return Keys::AB;
    if (cell == "key A") return Keys::A;
    if (cell == "key B") return Keys::B;
    EXPECT_EQ(cell, "never");
    return Keys::Never;
}

Keys keys_of_name(const std::string& name) {
    if (name == "AB") return Keys::AB;
    if (name == "A") return Keys::A;
    if (name == "B") return Keys::B;
    EXPECT_EQ(name, "never");
    return Keys::Never;
}

// Access conditions for data blocks, row by row in the datasheet's order (C1 C2 C3).
struct DataRow {
    const char* bits;
    const char *read, *write, *increment, *decrement_transfer_restore;
};
constexpr DataRow datasheet_data_rows[] = {
    {"000", "key A|B", "key A|B", "key A|B", "key A|B"}, {"010", "key A|B", "never", "never", "never"},
    {"100", "key A|B", "key B", "never", "never"},       {"110", "key A|B", "key B", "key B", "key A|B"},
    {"001", "key A|B", "never", "never", "key A|B"},     {"011", "key B", "key B", "never", "never"},
    {"101", "key B", "never", "never", "never"},         {"111", "never", "never", "never", "never"},
};

// Access conditions for the sector trailer: key A read/write, access bits read/write, key B
// read/write.
struct TrailerRow {
    const char* bits;
    const char *key_a_read, *key_a_write, *access_read, *access_write, *key_b_read, *key_b_write;
};
constexpr TrailerRow datasheet_trailer_rows[] = {
    {"000", "never", "key A", "key A", "never", "key A", "key A"},
    {"010", "never", "never", "key A", "never", "key A", "never"},
    {"100", "never", "key B", "key A|B", "never", "never", "key B"},
    {"110", "never", "never", "key A|B", "never", "never", "never"},
    {"001", "never", "key A", "key A", "key A", "key A", "key A"},
    {"011", "never", "key B", "key A|B", "key B", "never", "key B"},
    {"101", "never", "never", "key A|B", "key B", "never", "never"},
    {"111", "never", "never", "key A|B", "never", "never", "never"},
};

TEST(AccessTable, DataBlockRightsRowByRowAsTheDatasheet) {
    for (const DataRow& row : datasheet_data_rows) {
        const DataRights expected{keys_of_cell(row.read), keys_of_cell(row.write), keys_of_cell(row.increment),
                                  keys_of_cell(row.decrement_transfer_restore)};
        EXPECT_EQ(data_rights(condition_of(row.bits)), expected) << row.bits;
    }
}

TEST(AccessTable, TrailerRightsRowByRowAsTheDatasheet) {
    for (const TrailerRow& row : datasheet_trailer_rows) {
        const TrailerRights expected{keys_of_cell(row.key_a_read),  keys_of_cell(row.key_a_write),
                                     keys_of_cell(row.access_read), keys_of_cell(row.access_write),
                                     keys_of_cell(row.key_b_read),  keys_of_cell(row.key_b_write)};
        EXPECT_EQ(trailer_rights(condition_of(row.bits)), expected) << row.bits;
    }
}

// Key A can never be read back, whatever the condition.
TEST(AccessTable, KeyANeverReadable) {
    for (Condition c = 0; c < 8; ++c) EXPECT_EQ(trailer_rights(c).read_key_a, Keys::Never) << int(c);
}

// Where the trailer lets key B be read, key B is data: nothing may be done with it.
TEST(AccessTable, ReadableKeyBGrantsNothing) {
    for (Condition trailer = 0; trailer < 8; ++trailer) {
        const bool readable = trailer == 0 || trailer == 1 || trailer == 2;
        EXPECT_EQ(key_b_readable(trailer), readable) << int(trailer);
        for (Condition data = 0; data < 8; ++data) {
            const DataRights r = effective_data_rights(data, trailer);
            if (readable) {
                for (const Keys k : {r.read, r.write, r.increment, r.decrement})
                    EXPECT_FALSE(allows(k, Key::B)) << int(data) << "/" << int(trailer);
            } else {
                EXPECT_EQ(r, data_rights(data));
            }
            // Key A keeps exactly what the table gives it.
            EXPECT_EQ(allows(r.read, Key::A), allows(data_rights(data).read, Key::A));
            EXPECT_EQ(allows(r.decrement, Key::A), allows(data_rights(data).decrement, Key::A));
        }
        const TrailerRights t = effective_trailer_rights(trailer);
        if (readable) {
            for (const Keys k : {t.write_key_a, t.read_access_bits, t.write_access_bits, t.write_key_b})
                EXPECT_FALSE(allows(k, Key::B)) << int(trailer);
        }
    }
}

// A trailer bricks its sector when the datasheet's "access bits write" column names no usable key
// (key B being unusable where its own row lets it be read); when no write column does, the
// reason says the whole trailer is frozen. Data-block conditions play no part: they can be
// changed again as long as the access bits can.
TEST(AccessLockout, RowByRowAsTheDatasheet) {
    const auto usable = [](const TrailerRow& row, const std::string& cell) {
        return cell == "key A|B" || cell == "key A" || (cell == "key B" && std::string(row.key_b_read) == "never");
    };
    for (const TrailerRow& row : datasheet_trailer_rows) {
        const bool bricks = !usable(row, row.access_write);
        const bool frozen = bricks && !usable(row, row.key_a_write) && !usable(row, row.key_b_write);
        for (const Condition data : {Condition{0}, Condition{7}}) {
            const auto reason = lockout_reason(Conditions{data, data, data, condition_of(row.bits)});
            EXPECT_EQ(reason.has_value(), bricks) << row.bits;
            if (!reason) continue;
            EXPECT_EQ(reason->find("trailer again") != std::string_view::npos, frozen) << row.bits << ": " << *reason;
        }
    }
}

TEST(AccessLockout, CasesFileNamesTheTrailersThatBrick) {
    const auto cases = cardrules_test::load_cases("access.json");
    std::array<bool, 8> bricks{};
    for (const auto& bits : cases["bricking_trailers"]) bricks[condition_of(bits)] = true;
    for (Condition c = 0; c < 8; ++c)
        EXPECT_EQ(lockout_reason(Conditions{0, 0, 0, c}).has_value(), bricks[c]) << int(c);
}

TEST(AccessLockout, BytesAsWrittenToATrailer) {
    const struct {
        std::array<std::uint8_t, 3> bytes;
        bool bricks;
    } cases[] = {
        {{0xFF, 0x07, 0x80}, false},  // transport
        {{0x7F, 0x07, 0x88}, false},  // NDEF read and write
        {{0x78, 0x77, 0x88}, false},  // directory sector
        {{0x08, 0x77, 0x8F}, false},  // value blocks
        {{0x07, 0x8F, 0x0F}, true},   // NDEF read only: trailer 110
        {{0x00, 0xF0, 0xFF}, true},   // everything 111
        {{0xFF, 0x07, 0x81}, true},   // inverted copy broken
        {{0x00, 0x00, 0x00}, true},
    };
    for (const auto& c : cases) {
        const auto reason = lockout_reason(std::span<const std::uint8_t, 3>(c.bytes));
        EXPECT_EQ(reason.has_value(), c.bricks) << int(c.bytes[0]) << " " << int(c.bytes[1]) << " " << int(c.bytes[2]);
        if (reason) {
            EXPECT_FALSE(reason->empty());
        }
    }
}

TEST(AccessTable, AllowsSplitsKeysAsNamed) {
    EXPECT_TRUE(allows(Keys::AB, Key::A));
    EXPECT_TRUE(allows(Keys::AB, Key::B));
    EXPECT_TRUE(allows(Keys::A, Key::A));
    EXPECT_FALSE(allows(Keys::A, Key::B));
    EXPECT_FALSE(allows(Keys::B, Key::A));
    EXPECT_FALSE(allows(Keys::Never, Key::A));
    EXPECT_FALSE(allows(Keys::Never, Key::B));
}

TEST(AccessBytes, CasesFileDecodesAndEncodes) {
    const auto cases = cardrules_test::load_cases("access.json");
    ASSERT_FALSE(cases["decode"].empty());
    for (const auto& c : cases["decode"]) {
        const auto bytes = bytes_of(c["bytes"]);
        ASSERT_EQ(bytes.size(), 3u);
        const std::span<const std::uint8_t, 3> span(bytes.data(), 3);
        const auto decoded = decode(span);
        if (c.contains("error")) {
            EXPECT_FALSE(decoded) << c["bytes"];
            continue;
        }
        ASSERT_TRUE(decoded) << c["bytes"] << ": " << decoded.error().reason;
        Conditions expected{};
        for (std::size_t g = 0; g < 4; ++g) expected[g] = condition_of(c["conditions"][g]);
        EXPECT_EQ(*decoded, expected) << c["bytes"];
        const auto encoded = encode(expected);
        EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.end()), bytes) << c["bytes"];
    }
}

TEST(AccessBytes, CasesFileRightsTablesAgree) {
    const auto cases = cardrules_test::load_cases("access.json");
    for (const auto& row : cases["data_rights"]) {
        const DataRights expected{keys_of_name(row["read"]), keys_of_name(row["write"]), keys_of_name(row["increment"]),
                                  keys_of_name(row["decrement"])};
        EXPECT_EQ(data_rights(condition_of(row["condition"])), expected) << row["condition"];
    }
    for (const auto& row : cases["trailer_rights"]) {
        const TrailerRights expected{keys_of_name(row["read_key_a"]),       keys_of_name(row["write_key_a"]),
                                     keys_of_name(row["read_access_bits"]), keys_of_name(row["write_access_bits"]),
                                     keys_of_name(row["read_key_b"]),       keys_of_name(row["write_key_b"])};
        EXPECT_EQ(trailer_rights(condition_of(row["condition"])), expected) << row["condition"];
    }
    for (const auto& row : cases["effective_data_rights"]) {
        const DataRights expected{keys_of_name(row["read"]), keys_of_name(row["write"]), keys_of_name(row["increment"]),
                                  keys_of_name(row["decrement"])};
        EXPECT_EQ(effective_data_rights(condition_of(row["data"]), condition_of(row["trailer"])), expected)
            << row["data"] << "/" << row["trailer"];
    }
    std::size_t readable = 0;
    for (const auto& bits : cases["key_b_readable"]) {
        EXPECT_TRUE(key_b_readable(condition_of(bits))) << bits;
        ++readable;
    }
    for (Condition c = 0; c < 8; ++c) readable -= key_b_readable(c) ? 1 : 0;
    EXPECT_EQ(readable, 0u);
}

// The byte layout, bit for bit: each of the 24 bits belongs to one group and one copy, so every
// single flip breaks the inverted-copy check, and every combination round-trips.
TEST(AccessBytes, EveryCombinationRoundTripsAndEveryFlippedBitIsCaught) {
    for (unsigned n = 0; n < 4096; ++n) {
        const Conditions groups{Condition(n & 7), Condition(n >> 3 & 7), Condition(n >> 6 & 7), Condition(n >> 9 & 7)};
        const auto bytes = encode(groups);
        const auto decoded = decode(bytes);
        ASSERT_TRUE(decoded) << n;
        ASSERT_EQ(*decoded, groups) << n;
        for (unsigned bit = 0; bit < 24; ++bit) {
            auto broken = bytes;
            broken[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            ASSERT_FALSE(decode(broken)) << n << " bit " << bit;
        }
    }
}

// The plain copies alone, as a dump shows them: the inverted nibbles play no part.
TEST(AccessBytes, PlainConditionsIgnoreTheInvertedCopies) {
    const std::array<std::uint8_t, 3> group_order{0x53, 0xC6, 0x9A};
    EXPECT_EQ(plain_conditions(group_order), (Conditions{1, 2, 4, 7}));
    const std::array<std::uint8_t, 3> broken{0x00, 0xC0, 0x9A};
    EXPECT_FALSE(decode(broken));
    EXPECT_EQ(plain_conditions(broken), (Conditions{1, 2, 4, 7}));
}

TEST(AccessBytes, TransportBytesAreTheTransportCondition) {
    const auto decoded = decode(transport_bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (Conditions{0, 0, 0, 1}));
}

}  // namespace
}  // namespace cardrules::access
