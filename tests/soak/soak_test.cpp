// A long mixed workload against the emulated reader through the fault-injecting link, with
// fixed seeds, and the fault link's own model checked where it matters to the library.
//
// What the library can and cannot detect, with the link behaving as the stream drivers do
// (replies assembled by their length byte, stale input discarded at every write):
//   - a lost write, a lost, late or truncated reply: the read times out and the identical frame
//     is sent again. Always detected as a missing reply; but the card may have carried out the
//     command whose reply was lost, and the resend makes it carry it out again.
//   - a reply answered twice, a late reply: the copy waits in the input and the next write
//     discards it, so it never answers a later frame. This rests on the link, not the library.
//   - one corrupted byte other than the length byte: always detected, since changing one byte
//     always changes the exclusive-or that the check byte holds.
//   - a corrupted length byte: a longer frame never completes (time-out); a shorter one ends on
//     a byte that is the right check byte about once in 256 times. That reply is accepted and
//     nothing can tell: its status byte is the card's own, but its data may not be.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <cardimage/image.hpp>

#include "../e2e/support.hpp"
#include "emulator/image.hpp"
#include "emulator/reader.hpp"
#include "fault_link.hpp"
#include "pellam.h"
#include "talvex.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::uint8_t, 16>;

// The emulated reader as the innermost link, recording what really reached it and what it
// answered: the ground truth against which the library's results are judged.
class ReaderLink final : public pellam::Link {
  public:
    explicit ReaderLink(emulator::Reader& reader) : reader_(reader) {}

    std::int32_t reset() override {
        pending_.reset();
        return 0;
    }
    std::int32_t write(std::span<const std::uint8_t> bytes, std::uint32_t) override {
        pending_ = reader_.exchange(bytes);
        ++delivered_;
        last_answer_ = pending_;
        return 0;
    }
    std::int32_t read(std::span<std::uint8_t> buffer, std::uint32_t) override {
        if (!pending_) return -1;
        const auto n = std::min(buffer.size(), pending_->size());
        std::copy_n(pending_->begin(), n, buffer.begin());
        pending_.reset();
        return static_cast<std::int32_t>(n);
    }

    std::uint64_t delivered() const { return delivered_; }
    const std::optional<Bytes>& last_answer() const { return last_answer_; }

  private:
    emulator::Reader& reader_;
    std::optional<Bytes> pending_, last_answer_;
    std::uint64_t delivered_ = 0;
};

// Installs a link into the link library for the life of a test.
class Installed {
  public:
    explicit Installed(pellam::Link& link) : link_(link) { pellam_install_backend(&backend_); }
    ~Installed() { pellam_install_backend(nullptr); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

  private:
    static pellam::Link& of(void* self) { return static_cast<Installed*>(self)->link_; }
    pellam::Link& link_;
    pellam_backend backend_{this, [](void* self) { return of(self).reset(); },
                            [](void* self) { return of(self).reset(); },
                            [](void* self, const std::uint8_t* bytes, std::int32_t count, std::uint32_t timeout) {
                                return of(self).write({bytes, static_cast<std::size_t>(count)}, timeout);
                            },
                            [](void* self, std::uint8_t* buffer, std::int32_t capacity, std::uint32_t timeout) {
                                return of(self).read({buffer, static_cast<std::size_t>(capacity)}, timeout);
                            }};
};

const Bytes kUid{0xC1, 0x5A, 0x7E, 0x03};
constexpr std::uint32_t kSerial = 0x037E5AC1;
const std::array<std::uint8_t, 6> kKey{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const std::array<std::uint8_t, 6> kWrongKey{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};

std::int32_t le32(const std::uint8_t* b) {
    return static_cast<std::int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24);
}

Block value_block(std::int32_t value, std::uint8_t address) {
    Block b{};
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        b[i] = b[8 + i] = static_cast<std::uint8_t>(v >> (8 * i));
        b[4 + i] = static_cast<std::uint8_t>(~(v >> (8 * i)));
    }
    b[12] = b[14] = address;
    b[13] = b[15] = static_cast<std::uint8_t>(~address);
    return b;
}

// The workload and its judge. The host side knows only what the library hands back; the judge
// also sees what reached the reader and what it answered.
class Soak {
  public:
    Soak(const pellam::FaultOptions& faults, std::uint32_t seed)
        : image_(e2e::classic_image(cardimage::Family::Classic1K, kUid)),
          card_(emulator::make_card(image_)),
          reader_link_(std::make_unique<ReaderLink>(reader_)),
          inner_(*reader_link_),
          fault_(std::move(reader_link_), faults),
          installed_(fault_),
          random_(seed) {
        reader_.place(card_);
        for (std::size_t b = 0; b < 64; ++b) std::copy_n(image_.memory.begin() + b * 16, 16, expected_[b].begin());
    }

    void run(int operations) {
        for (int i = 0; i < operations && !::testing::Test::HasFatalFailure(); ++i) step();
    }

    const pellam::FaultCounts& counts() const { return fault_.counts(); }
    int repeated_value_operations() const { return repeated_values_; }
    int accepted_corrupt_outputs() const { return accepted_corrupt_outputs_; }

    // The card ends as the model holds it, byte for byte.
    void expect_card_matches_model() const {
        const auto memory = card_->snapshot().memory;
        for (std::size_t b = 0; b < 64; ++b)
            EXPECT_TRUE(std::equal(expected_[b].begin(), expected_[b].end(), memory.begin() + b * 16)) << "block " << b;
    }

  private:
    // One call, judged: its result is 0xFF or the status the reader answered to the last frame
    // that reached it; anything else means the library made up or misread a result.
    template <class Call>
    std::uint8_t judged(const char* what, Call call) {
        const auto delivered_before = inner_.delivered();
        corrupt_before_ = fault_.counts().verified_corruptions;
        const std::uint8_t result = call();
        attempts_reached_ = static_cast<int>(inner_.delivered() - delivered_before);
        if (result != 0xFF) {
            EXPECT_GT(attempts_reached_, 0) << what << ": a result without a frame reaching the reader";
            EXPECT_TRUE(inner_.last_answer().has_value()) << what;
            if (inner_.last_answer()) {
                EXPECT_EQ(result, (*inner_.last_answer())[1]) << what << ": not the reader's status";
            }
        }
        return result;
    }
    // True when the last call's outputs may hold bytes the card did not send: a corrupted
    // reply got past its check byte.
    bool outputs_unreliable() const { return fault_.counts().verified_corruptions != corrupt_before_; }

    // The data the reader answered to the last frame, for the outputs of a call that succeeded.
    const std::uint8_t* answered_data() const { return inner_.last_answer()->data() + 3; }

    bool activate() {
        selected_ = false;
        sector_ = -1;
        std::uint16_t atq = 0;
        std::uint32_t serial = 0;
        std::uint8_t sak = 0;
        // WUPA wakes a halted card too; a card still selected from a call whose reply was lost
        // drops to IDLE on it without answering, and the resend then wakes it.
        if (judged("request", [&] { return TALVEX_request(0x52, &atq); }) != 0) return false;
        if (!outputs_unreliable()) {
            EXPECT_EQ(atq, 0x0004);
        }
        if (judged("anticoll", [&] { return TALVEX_anticoll(0, &serial); }) != 0) return false;
        if (!outputs_unreliable()) {
            EXPECT_EQ(serial, kSerial);
        }
        if (judged("select", [&] { return TALVEX_select(kSerial, &sak); }) != 0) return false;
        if (!outputs_unreliable()) {
            EXPECT_EQ(sak, 0x08);
        }
        selected_ = true;
        return true;
    }

    bool authenticate(int sector) {
        const auto block = static_cast<std::uint8_t>(sector * 4);
        std::uint8_t result;
        if (random_() % 2) {
            result = judged("authkey", [&] { return TALVEX_authkey(0x60, kKey.data(), block); });
        } else {
            if (judged("load_key",
                       [&] { return TALVEX_load_key(0x60, static_cast<std::uint8_t>(sector), kKey.data()); }) != 0)
                return false;
            result = judged("authentication",
                            [&] { return TALVEX_authentication(0x60, static_cast<std::uint8_t>(sector)); });
        }
        if (result != 0) return false;
        sector_ = sector;
        return true;
    }

    // Brings the card to an authenticated sector, as an application would after any failure.
    bool ready_for(int sector) {
        if (sector_ == sector) return true;
        if (!selected_ || sector_ != -1) {
            // Another sector needs a new authentication, which a Classic card takes only after
            // a fresh selection when one has failed; start over to keep the state plain.
            if (!activate()) return false;
        }
        return authenticate(sector);
    }

    // The block's content as the card reports it, with as many tries as the faults take.
    std::optional<Block> read_back(std::uint8_t block) {
        for (int tries = 0; tries < 20; ++tries) {
            if (!ready_for(block / 4)) continue;
            Block data{};
            const auto result = judged("read", [&] { return TALVEX_read(block, data.data()); });
            if (result == 0 && !outputs_unreliable()) return data;
            if (result != 0) sector_ = -1, selected_ = false;
        }
        ADD_FAILURE() << "block " << int(block) << " could not be read back";
        return std::nullopt;
    }

    void after_failure() { selected_ = false, sector_ = -1; }

    std::uint8_t data_block() {
        // Sectors 1 to 15, never a trailer.
        const auto sector = 1 + random_() % 15;
        return static_cast<std::uint8_t>(sector * 4 + random_() % 3);
    }

    void step() {
        const auto op = random_() % 100;
        if (op < 5) {
            if (judged("halt", [&] { return TALVEX_halt(); }) == 0)
                selected_ = false, sector_ = -1;
            else
                after_failure();
            return;
        }
        if (op < 8) {
            // A wrong key: the reader says so and the card wants a new selection.
            if (!selected_ && !activate()) return;
            const auto result =
                judged("authkey (wrong key)", [&] { return TALVEX_authkey(0x60, kWrongKey.data(), 4); });
            // A resend after a lost refusal meets a card that wants selecting first.
            EXPECT_TRUE(result == 0x04 || result == 0xFF || (result == 0x01 && attempts_reached_ > 1)) << int(result);
            after_failure();
            return;
        }
        const auto block = data_block();
        if (!ready_for(block / 4)) return after_failure();
        if (op < 40)
            read(block);
        else if (op < 70)
            write(block);
        else
            value(block);
    }

    void read(std::uint8_t block) {
        Block data;
        data.fill(0xA5);
        const auto result = judged("read", [&] { return TALVEX_read(block, data.data()); });
        if (result == 0xFF) {
            // Untouched; and nothing about the card has changed.
            for (auto b : data) EXPECT_EQ(b, 0xA5);
            return after_failure();
        }
        ASSERT_EQ(result, 0) << "read of block " << int(block);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), answered_data()) || outputs_unreliable())
            << "read of block " << int(block) << ": bytes the card did not send";
        if (outputs_unreliable())
            ++accepted_corrupt_outputs_;
        else
            EXPECT_EQ(data, expected_[block]) << "read of block " << int(block);
    }

    void write(std::uint8_t block) {
        Block data;
        for (auto& b : data) b = static_cast<std::uint8_t>(random_());
        const bool as_value = random_() % 4 == 0;
        const std::int32_t amount = static_cast<std::int32_t>(random_() % 100000);
        if (as_value) data = value_block(amount, block);
        const auto result = as_value ? judged("writeval", [&] { return TALVEX_writeval(block, amount); })
                                     : judged("write", [&] { return TALVEX_write(block, data.data()); });
        if (result == 0) {
            expected_[block] = data;
            return;
        }
        ASSERT_EQ(result, 0xFF) << "write of block " << int(block);
        // Unacknowledged: the frame may or may not have reached the card. The card says which;
        // either is right, anything else is not.
        after_failure();
        const auto now = read_back(block);
        if (!now) return;
        EXPECT_TRUE(*now == data || *now == expected_[block]) << "block " << int(block) << " after a failed write";
        expected_[block] = *now;
    }

    // Value operations on value blocks: transfers to another block of the sector, which a
    // resend repeats harmlessly, and operations in place, which a resend applies once more.
    void value(std::uint8_t block) {
        const auto& current = expected_[block];
        // The address byte travels with a transferred value, so it is the source block's own.
        const std::uint8_t address = current[12];
        const Block as_value = value_block(le32(current.data()), address);
        if (current != as_value) return write_value_block(block);
        const std::int32_t before = le32(current.data());
        const std::int32_t delta = 1 + static_cast<std::int32_t>(random_() % 50);
        const bool increment = before < 50000 || random_() % 2;
        const std::uint8_t op = increment ? 0xC1 : 0xC0;
        const std::int32_t change = increment ? delta : -delta;

        if (random_() % 2) {
            // Into the next data block of the same sector, which then is a value block too.
            const auto target = static_cast<std::uint8_t>(block / 4 * 4 + (block % 4 + 1) % 3);
            const auto result = judged("value", [&] { return TALVEX_value(op, block, &delta, target); });
            const Block wanted = value_block(before + change, address);
            if (result == 0) {
                expected_[target] = wanted;
                return;
            }
            ASSERT_EQ(result, 0xFF);
            after_failure();
            if (const auto now = read_back(target)) {
                EXPECT_TRUE(*now == wanted || *now == expected_[target]) << "block " << int(target);
                expected_[target] = *now;
            }
            return;
        }
        // In place: acknowledged means carried out at least once; every attempt that reached
        // the card may have carried it out again. The card's value says how often.
        const auto result = judged("ValueDebit", [&] { return TALVEX_ValueDebit(op, block, delta); });
        EXPECT_TRUE(result == 0 || result == 0xFF) << int(result);
        const int reached = attempts_reached_;
        after_failure();
        const auto now = read_back(block);
        if (!now) return;
        const std::int32_t after = le32(now->data());
        const int times = (after - before) / change;
        EXPECT_EQ(*now, value_block(before + times * change, address)) << "block " << int(block);
        EXPECT_GE(times, result == 0 ? 1 : 0);
        EXPECT_LE(times, reached);
        if (result == 0 && times > 1) ++repeated_values_;
        expected_[block] = *now;
    }

    void write_value_block(std::uint8_t block) {
        const std::int32_t amount = 1000 + static_cast<std::int32_t>(random_() % 100000);
        const auto result = judged("writeval", [&] { return TALVEX_writeval(block, amount); });
        if (result == 0) {
            expected_[block] = value_block(amount, block);
            return;
        }
        ASSERT_EQ(result, 0xFF);
        after_failure();
        if (const auto now = read_back(block)) {
            EXPECT_TRUE(*now == value_block(amount, block) || *now == expected_[block]) << "block " << int(block);
            expected_[block] = *now;
        }
    }

    cardimage::Image image_;
    emulator::Reader reader_;
    std::shared_ptr<emulator::Card> card_;
    std::unique_ptr<ReaderLink> reader_link_;
    ReaderLink& inner_;
    pellam::FaultLink fault_;
    Installed installed_;
    std::mt19937 random_;
    std::array<Block, 64> expected_{};
    bool selected_ = false;
    int sector_ = -1;
    int attempts_reached_ = 0;
    std::uint64_t corrupt_before_ = 0;
    int repeated_values_ = 0;
    int accepted_corrupt_outputs_ = 0;
};

TEST(Soak, MixedWorkloadThroughEveryFaultEndsWithTheCardAsAcknowledged) {
    pellam::FaultOptions faults;
    faults.seed = 7;
    faults.drop_write = 0.04;
    faults.drop_reply = 0.04;
    faults.delay_reply = 0.02;
    faults.corrupt = 0.04;
    faults.truncate = 0.02;
    faults.duplicate = 0.02;
    faults.time_scale = 0.001;  // a time-out of 1000 waits one millisecond
    Soak soak(faults, 7);
    soak.run(4000);
    soak.expect_card_matches_model();

    const auto& c = soak.counts();
    // Every kind of fault happened, often enough to have met every kind of call.
    for (const auto count : {c.dropped_writes, c.dropped_replies, c.delayed_replies, c.corrupted_replies,
                             c.truncated_replies, c.duplicated_replies})
        EXPECT_GE(count, 20u);
    ::testing::Test::RecordProperty("frames", std::to_string(c.writes));
    ::testing::Test::RecordProperty("repeated_in_place_value_operations", soak.repeated_value_operations());
    ::testing::Test::RecordProperty("accepted_corrupted_replies", std::to_string(c.verified_corruptions));
}

// Every reply corrupted: a call can only succeed on a corruption that the check byte cannot see,
// which the fault link counts. Everything else is refused.
TEST(Soak, OnlyCorruptionsThatKeepTheCheckByteGetThrough) {
    pellam::FaultOptions faults;
    faults.seed = 11;
    faults.corrupt = 1;
    faults.time_scale = 0;
    emulator::Reader reader;
    reader.place(emulator::make_card(e2e::classic_image(cardimage::Family::Classic1K, kUid)));
    pellam::FaultLink link(std::make_unique<ReaderLink>(reader), faults);
    Installed installed(link);
    int succeeded = 0;
    for (int i = 0; i < 20000; ++i) {
        std::array<std::uint8_t, 60> info{};
        if (TALVEX_get_info(info.data()) == 0) ++succeeded;
    }
    EXPECT_EQ(link.counts().corrupted_replies, 60000u);
    EXPECT_EQ(static_cast<std::uint64_t>(succeeded), link.counts().verified_corruptions);
    // Only a changed length byte can hide, and it hides about once in 256 times.
    EXPECT_LT(succeeded, 60000 / 256);
}

// The driver as applications meet it: chosen by the connection string, wrapping another link.
struct Connection {
    const char* name;
    const char* text;
    bool opens;
    std::uint8_t info_result;  // of get_info, when it opens
};

void PrintTo(const Connection& connection, std::ostream* os) { *os << connection.text; }

class FaultDriver : public ::testing::TestWithParam<Connection> {
  protected:
    void TearDown() override { ::unsetenv("PELLAM_LINK"); }
};

TEST_P(FaultDriver, OpensFromItsConnectionString) {
    ::setenv("PELLAM_LINK", GetParam().text, 1);
    ASSERT_EQ(TALVEX_init() == 0, GetParam().opens);
    if (!GetParam().opens) return;
    std::array<std::uint8_t, 60> info{};
    EXPECT_EQ(TALVEX_get_info(info.data()), GetParam().info_result);
}

INSTANTIATE_TEST_SUITE_P(
    Connections, FaultDriver,
    ::testing::Values(Connection{"NoFaults", "fault:seed=3:emulator:demo", true, 0},
                      Connection{"NoOptions", "fault::emulator", true, 0},
                      Connection{"EveryReplyLost", "fault:drop-reply=1,timescale=0:emulator:demo", true, 0xFF},
                      Connection{"EveryWriteLost", "fault:drop-write=1,timescale=0:emulator:timescale=0", true, 0xFF},
                      Connection{"Nested", "fault:seed=1:fault:drop-reply=1,timescale=0:emulator:timescale=0", true,
                                 0xFF},
                      Connection{"NoLinkToWrap", "fault:seed=3", false, 0},
                      Connection{"UnknownOption", "fault:bogus=1:emulator", false, 0},
                      Connection{"ChanceAboveOne", "fault:corrupt=2:emulator", false, 0},
                      Connection{"ChancesAddUpAboveOne", "fault:corrupt=0.6,drop-reply=0.6:emulator", false, 0},
                      Connection{"SeedNotANumber", "fault:seed=x:emulator", false, 0},
                      Connection{"UnknownWrappedDriver", "fault:seed=1:nowhere", false, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// What lies in the input after a read gave up is taken by a read with no write in between, and
// discarded by a write: a late or repeated reply never answers the frame after it.
TEST(FaultModel, LateAndRepeatedRepliesWaitForTheNextReadAndDieAtTheNextWrite) {
    for (const char* connection :
         {"fault:delay-reply=1,timescale=0:emulator:timescale=0", "fault:duplicate=1:emulator:timescale=0"}) {
        SCOPED_TRACE(connection);
        ::setenv("PELLAM_LINK", connection, 1);
        ASSERT_EQ(TALVEX_init(), 0);
        const bool late = std::string(connection).find("delay") != std::string::npos;
        std::array<std::uint8_t, 64> frame{0x00, 0x4F, 0x00}, reply{};
        // Late: every attempt times out. Twice: the first copy answers.
        EXPECT_EQ(mifs_senddata(frame.data(), 4, reply.data(), 64, 1000), late ? -1 : 0);
        EXPECT_EQ(mifs_msrtopc(reply.data(), 64, 1000), 0);
        EXPECT_EQ(reply[1], 0x00);

        EXPECT_EQ(mifs_senddata(frame.data(), 4, reply.data(), 64, 1000), late ? -1 : 0);
        // Line noise that the reader ignores; writing it empties the input all the same.
        std::array<std::uint8_t, 4> noise{0x00, 0x4F, 0x00, 0x00};
        ASSERT_EQ(mifs_pctomsr(noise.data(), 4), 0);
        EXPECT_EQ(mifs_msrtopc(reply.data(), 64, 1000), -1);
    }
    ::unsetenv("PELLAM_LINK");
}

}  // namespace
