#include "emulator/air.hpp"

#include <cardrules/classic.hpp>
#include <cardrules/uid.hpp>

#include "emulator/classic.hpp"
#include "emulator/page_card.hpp"
#include "emulator/shc1102.hpp"

namespace emulator {

namespace {

using capture::AirFrame;
using capture::Check;
using Bytes = std::vector<std::uint8_t>;
namespace classic = cardrules::classic;

constexpr std::uint8_t ack = 0x0A, nak = 0x04;

// Lays the frames of one exchange end to end on the model's clock.
class Air {
  public:
    Air(double start_us, std::vector<AirFrame>& out) : t_(start_us), out_(out) {}

    void field(AirFrame::Kind kind, double after_us = 0) {
        t_ += after_us;
        AirFrame f;
        f.kind = kind;
        f.start_us = f.end_us = t_;
        out_.push_back(std::move(f));
    }
    void reader(Bytes bytes, Check check = Check::Crc, std::uint8_t last_bits = 8) {
        send(AirFrame::Kind::ReaderToCard, std::move(bytes), check, last_bits);
    }
    void card(Bytes bytes, Check check = Check::Crc, std::uint8_t last_bits = 8) {
        send(AirFrame::Kind::CardToReader, std::move(bytes), check, last_bits);
    }
    void answer(bool ok) { card({ok ? ack : nak}, Check::NotCaptured, 4); }
    // Key bytes [first, end) go as zeros and the CRC, which would give away their XOR, goes.
    void mask_last(std::initializer_list<std::pair<std::size_t, std::size_t>> ranges) {
        auto& f = out_.back();
        if (f.check == Check::Crc) f.bytes.resize(f.bytes.size() - 2);
        for (const auto& [first, end] : ranges)
            for (std::size_t i = first; i < end && i < f.bytes.size(); ++i) f.bytes[i] = 0;
        f.check = Check::NotCaptured;
        f.masked = true;
    }
    void silence() { t_ += timing::no_answer_us; }
    void wait(double us) { t_ += us; }

  private:
    void send(AirFrame::Kind kind, Bytes bytes, Check check, std::uint8_t last_bits) {
        if (check == Check::Crc) bytes = capture::with_crc(std::move(bytes));
        const bool from_card = kind == AirFrame::Kind::CardToReader;
        if (!out_.empty() && out_.back().data()) t_ += from_card ? timing::reply_delay_us : timing::turnaround_us;
        const double bits = last_bits == 7   ? timing::short_frame_bits
                            : last_bits == 4 ? timing::ack_bits
                            : from_card      ? timing::card_frame_bits(bytes.size())
                                             : timing::reader_frame_bits(bytes.size());
        AirFrame f;
        f.kind = kind;
        f.bytes = std::move(bytes);
        f.check = check;
        f.last_bits = last_bits;
        f.start_us = t_;
        t_ += bits * timing::bit_us;
        f.end_us = t_;
        out_.push_back(std::move(f));
    }

    double t_;
    std::vector<AirFrame>& out_;
};

bool is_classic(const Card* card) { return dynamic_cast<const ClassicCard*>(card) != nullptr; }
bool is_shc1102(const Card* card) { return dynamic_cast<const Shc1102Card*>(card) != nullptr; }

std::pair<std::size_t, std::size_t> key_a(std::size_t at) {
    return {at + classic::trailer_key_a, at + classic::trailer_key_a + classic::key_size};
}
std::pair<std::size_t, std::size_t> key_b(std::size_t at) {
    return {at + classic::trailer_key_b, at + classic::trailer_key_b + classic::key_size};
}

std::uint8_t bcc(std::span<const std::uint8_t> b) { return static_cast<std::uint8_t>(b[0] ^ b[1] ^ b[2] ^ b[3]); }

// A refusal the card gives at once (a NAK to the command), against one that comes from the
// reader (no card, a bad argument) before anything reaches the air.
bool card_refused(Status s) {
    return s == Status::AccessDenied || s == Status::CardRefused || s == Status::ValueFormat ||
           s == Status::NotSupported;
}

}  // namespace

std::uint32_t AirModel::next_nonce() noexcept {
    // A sniffer sees the nonces change with every authentication; any sequence will do. Their
    // first byte keeps clear of the first bytes by which ISO 14443 dissectors tell frames apart
    // (an I-, R- or S-block, WUPB, ATTRIB, HLTA, RATS, a cascade level), so that a dissector that
    // does not know the Classic authentication does not take a nonce for one of those.
    nonce_ ^= nonce_ << 13;
    nonce_ ^= nonce_ >> 17;
    nonce_ ^= nonce_ << 5;
    auto first = static_cast<std::uint8_t>((nonce_ >> 24) & ~0x02u);
    if (first == 0x05 || first == 0x50 || first == 0x1D || first == 0xE0 || (first & 0xF8) == 0x90) first ^= 0x08;
    return (nonce_ & 0x00FFFFFF) | std::uint32_t{first} << 24;
}

void AirModel::frames_of(const ExchangeFacts& f, const Card* card, double start_us, std::vector<AirFrame>& out) {
    Air air(start_us, out);
    const auto& d = f.data;
    const bool ok = f.status == Status::Ok;
    const bool no_card = f.status == Status::NoCard;
    if (f.field_switched_on) air.field(AirFrame::Kind::FieldOn);

    auto authentication = [&](std::uint8_t mode, std::uint8_t block) {
        air.reader({static_cast<std::uint8_t>((mode & 0x04) ? 0x61 : 0x60), block});
        if (!is_classic(card)) return air.answer(false);
        const std::uint32_t n = next_nonce(), r = next_nonce(), a = next_nonce(), t = next_nonce();
        auto bytes = [](std::uint32_t v) {
            return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        };
        air.card(bytes(n), Check::NotCaptured);
        Bytes reader = bytes(r), answer = bytes(a);
        reader.insert(reader.end(), answer.begin(), answer.end());
        air.reader(std::move(reader), Check::NotCaptured);
        if (ok || f.code == 0x53)
            air.card(bytes(t), Check::NotCaptured);
        else
            air.silence();
    };
    auto trailer = [&](std::uint8_t block) { return is_classic(card) && classic::is_trailer(block); };

    switch (f.code) {
        case 0x4E:  // the field off for p1 ms, and on again
            air.field(AirFrame::Kind::FieldOff);
            air.field(AirFrame::Kind::FieldOn, d[0] * 1000.0);
            return;
        case 0x3F:
            air.field(AirFrame::Kind::FieldOff);
            return;
        case 0x41:
            if (f.status == Status::BadArgument) return;
            air.reader({(d[0] == 0x52 || d[0] == 0x01) ? std::uint8_t{0x52} : std::uint8_t{0x26}}, Check::Bare, 7);
            if (ok) air.card({f.reply[0], f.reply[1]}, Check::Bare);
            return;
        case 0x42:
        case 0x71:
        case 0x74: {
            if (f.status == Status::BadArgument) return;
            const std::uint8_t sel = f.code == 0x42 ? cardrules::uid::select_codes[0] : f.code == 0x71 ? d[1] : d[0];
            air.reader({sel, cardrules::uid::nvb_none_known}, Check::Bare);
            if (ok) air.card({f.reply[0], f.reply[1], f.reply[2], f.reply[3], bcc(f.reply)}, Check::Bare);
            return;
        }
        case 0x43:
        case 0x75: {
            if (f.status == Status::BadArgument) return;
            const std::uint8_t sel = f.code == 0x43 ? cardrules::uid::select_codes[0] : d[0];
            const auto uid = d.subspan(f.code == 0x43 ? 0 : 1, 4);
            air.reader({sel, 0x70, uid[0], uid[1], uid[2], uid[3], bcc(uid)});
            if (ok) air.card({f.reply[0]});
            return;
        }
        case 0x45:
            if (!no_card) air.reader({0x50, 0x00});
            return;
        default:
            break;
    }
    // Everything below goes to a selected card; without one the reader sends nothing.
    if (!card || (no_card && f.code != 0x53 && f.blocks.empty()) || f.status == Status::BadArgument) return;
    switch (f.code) {
        case 0x44:
            return authentication(d[0], static_cast<std::uint8_t>(classic::first_block(d[1])));
        case 0x72:
            return authentication(d[0], d[2]);
        case 0x73:
            return authentication(d[0], d[1]);
        case 0x46:
            air.reader({0x30, d[0]});
            if (!ok) return air.answer(false);
            air.card(Bytes(f.reply.begin(), f.reply.end()));
            if (trailer(d[0])) air.mask_last({key_a(0), key_b(0)});
            return;
        case 0x47:
            air.reader({0xA0, d[0]});
            if (card_refused(f.status)) return air.answer(false);
            air.answer(true);
            air.reader(Bytes(d.begin() + 1, d.end()));
            if (trailer(d[0])) air.mask_last({key_a(0), key_b(0)});
            return air.answer(true);
        case 0x76:
            air.reader({0xA2, d[0], d[1], d[2], d[3], d[4]});
            return air.answer(ok || f.status == Status::NotStored);
        case 0x53:
            authentication(d[4], d[5]);
            if (f.status == Status::AuthFailed || no_card) return;
            air.reader({0x30, d[5]});
            if (f.status == Status::AccessDenied) return air.answer(false);
            air.card(Bytes(16, 0));  // what the card holds is the reader's to compare, not shown here
            air.mask_last({{0, 16}});
            return;
        case 0x70:
        case 0x77: {
            const std::uint8_t src = d[1], dst = f.code == 0x70 ? d[6] : d[1];
            air.reader({d[0], src});
            if (card_refused(f.status)) return air.answer(false);
            air.answer(true);
            air.reader({d[2], d[3], d[4], d[5]});
            air.silence();
            air.reader({0xB0, dst});
            return air.answer(true);
        }
        case 0x80:
            air.reader({0x80, d[0], d[1], d[2], d[3], d[4]});
            air.mask_last({{2, 6}});
            return air.answer(ok);
        case 0x81:
            air.reader({0x81, d[0]});
            if (!ok) return air.answer(false);
            return air.card(Bytes(f.reply.begin(), f.reply.end()));
        case 0x82:
            air.reader({0x82, d[0], d[1], d[2], d[3], d[4]});
            if (d[0] == 3 && is_shc1102(card)) air.mask_last({{2, 6}});
            return air.answer(ok || f.status == Status::NotStored);
        case 0x7A:
            air.reader({0xE0, d[0]});
            if (ok) air.card(Bytes(f.reply.begin(), f.reply.end()));
            return;
        case 0x7D:
        case 0x7B:
            // The blocks that passed: chained parts, R(ACK)s, S(WTX) pairs, S(DESELECT).
            for (const auto& b : f.blocks) {
                if (!b.from_card) {
                    air.reader(Bytes(b.bytes.begin(), b.bytes.end()));
                    continue;
                }
                air.wait(b.work_us);
                air.card(Bytes(b.bytes.begin(), b.bytes.end()));
            }
            if (!f.blocks.empty() && !f.blocks.back().from_card) air.wait(timing::frame_waiting_us(f.fwi));
            return;
        default:
            return;
    }
}

}  // namespace emulator
