#include "emulator/timing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace emulator {

using namespace timing;

double timing::frame_waiting_us(unsigned fwi) {
    return 256.0 * 16.0 * std::ldexp(1.0, static_cast<int>(fwi > 14 ? 4 : fwi)) / carrier_hz * 1e6;
}

namespace {

constexpr std::size_t crc = 2;

double reader_frame(std::size_t bytes) { return reader_frame_bits(bytes) * bit_us; }
double card_frame(std::size_t bytes) { return card_frame_bits(bytes) * bit_us; }
constexpr double ack_us = ack_bits * bit_us;
constexpr double request_us = short_frame_bits * bit_us + reply_delay_us + card_frame_bits(2) * bit_us;

// Time on the air, as the card typically answers and as it may answer at the latest.
struct Air {
    double typical = 0, bound = 0;
};
Air same(double us) { return {us, us}; }

// A command frame and the card's answer of in_bytes (CRC included).
double answered(std::size_t out_bytes, std::size_t in_bytes) {
    return reader_frame(out_bytes) + reply_delay_us + card_frame(in_bytes);
}
// A command frame the card acknowledges with four bits once it has done what programming takes.
double acknowledged(std::size_t out_bytes, double programming_us = 0) {
    return reader_frame(out_bytes) + reply_delay_us + programming_us + ack_us;
}
// The card refuses the first part of the command with a NAK.
double refused(std::size_t out_bytes) { return acknowledged(out_bytes); }

// The three passes of a Classic authentication: the command and the card's nonce, the reader's
// nonce and answer, the card's answer.
double authentication() { return answered(2 + crc, 4) + turnaround_us + answered(8, 4); }
// The first two passes, the card keeping silent after a wrong key.
double failed_authentication() { return answered(2 + crc, 4) + turnaround_us + reader_frame(8) + no_answer_us; }
double block_read() { return answered(2 + crc, 16 + crc); }
// The Classic write and the page cards' compatibility write: command, then the 16 bytes.
double two_part_write(double programming_us) {
    return acknowledged(2 + crc) + turnaround_us + acknowledged(16 + crc, programming_us);
}
// Increment, decrement or restore (the card does not answer their second part), then the
// transfer that programs the result into a block.
double value_and_transfer() {
    return acknowledged(2 + crc) + turnaround_us + reader_frame(4 + crc) + no_answer_us +
           acknowledged(2 + crc, classic_transfer_us);
}

// The blocks of an APDU or a deselect: each of the reader's, the card's after its frame delay
// time and whatever it worked (at most the time it was allowed: its frame waiting time, or the
// WTXM of them it asked for), the reader's next after the card's. A card that fell silent kept
// the reader waiting for its whole frame waiting time.
Air block_air(const ExchangeFacts& f) {
    Air air;
    bool first = true, card_last = false;
    for (const auto& b : f.blocks) {
        const std::size_t bytes = b.bytes.size() + crc;
        if (b.from_card) {
            air.typical += reply_delay_us + b.work_us + card_frame(bytes);
            air.bound += std::max(b.window_us, reply_delay_us + b.work_us) + card_frame(bytes);
        } else {
            const double gap = first ? 0 : turnaround_us;
            air.typical += gap + reader_frame(bytes);
            air.bound += gap + reader_frame(bytes);
        }
        first = false;
        card_last = b.from_card;
    }
    if (!f.blocks.empty() && !card_last) {
        air.typical += frame_waiting_us(f.fwi);
        air.bound += frame_waiting_us(f.fwi);
    }
    return air;
}

bool activation(std::uint8_t code) {
    const auto kind = kind_of(code);
    return kind == CommandKind::Request || kind == CommandKind::Anticollision || kind == CommandKind::Select;
}

Air successful_air(const ExchangeFacts& f) {
    switch (f.code) {
        case 0x41:
            return same(request_us);
        case 0x42:
        case 0x71:
        case 0x74:
            return same(answered(2, 5));
        case 0x43:
        case 0x75:
            return same(answered(7 + crc, 1 + crc));
        case 0x45:
            return same(reader_frame(2 + crc) + no_answer_us);
        case 0x44:
        case 0x72:
        case 0x73:
            return same(authentication());
        case 0x46:
            return same(block_read());
        case 0x47:
            return same(two_part_write(f.page_card ? page_write_us : classic_write_us));
        case 0x76:
            return same(acknowledged(2 + 4 + crc, page_write_us));
        case 0x70:
        case 0x77:
            return same(value_and_transfer());
        case 0x53:
            return same(authentication() + turnaround_us + block_read());
        case 0x80:
            return same(acknowledged(1 + 4 + crc));
        case 0x81:
            return same(answered(2 + crc, 4 + crc));
        case 0x82:
            return same(acknowledged(2 + 4 + crc, page_write_us));
        case 0x7A: {
            const double out = reader_frame(2 + crc), in = card_frame(f.reply.size() + crc);
            return {out + reply_delay_us + in, out + activation_wait_us + in};
        }
        case 0x7D:  // none when the reader answered GET RESPONSE on its own
        case 0x7B:
            return block_air(f);
        case 0x4E:
            return same(f.data.empty() ? 0 : f.data[0] * 1000.0 + power_up_us);
        case 0x60:
            return same(f.data.size() < 4 ? 0 : f.data[3] * (f.data[0] + f.data[1]) * 10000.0);
        default:
            return {};
    }
}

// What the card commands that fail cost on the air: the reader learns of the failure from the
// card (a NAK, silence) or, for its own refusals, without sending anything.
Air failed_air(const ExchangeFacts& f) {
    switch (f.status) {
        case Status::NoCard:
            if (!activation(f.code)) return {};  // nothing selected: nothing to send to
            return same((f.code == 0x41 ? short_frame_bits * bit_us : reader_frame(2)) + no_answer_us);
        case Status::AuthFailed: {
            const auto kind = kind_of(f.code);
            if (kind == CommandKind::Authenticate || kind == CommandKind::Verify) return same(failed_authentication());
            return same(refused(2 + crc));
        }
        case Status::AccessDenied:
        case Status::CardRefused:
        case Status::ValueFormat:
            return same(refused(2 + crc));
        default:
            return {};  // bad argument, not supported: the reader refuses on its own
    }
}

}  // namespace

CommandKind kind_of(std::uint8_t code) noexcept {
    struct Entry {
        std::uint8_t code;
        CommandKind kind;
    };
    static constexpr Entry kinds[] = {
        {0x41, CommandKind::Request},       {0x42, CommandKind::Anticollision}, {0x71, CommandKind::Anticollision},
        {0x74, CommandKind::Anticollision}, {0x43, CommandKind::Select},        {0x75, CommandKind::Select},
        {0x45, CommandKind::Halt},          {0x44, CommandKind::Authenticate},  {0x72, CommandKind::Authenticate},
        {0x73, CommandKind::Authenticate},  {0x80, CommandKind::Authenticate},  {0x46, CommandKind::Read},
        {0x81, CommandKind::Read},          {0x47, CommandKind::Write},         {0x76, CommandKind::Write},
        {0x82, CommandKind::Write},         {0x70, CommandKind::Value},         {0x77, CommandKind::Value},
        {0x53, CommandKind::Verify},        {0x7A, CommandKind::Rats},          {0x7D, CommandKind::Apdu},
        {0x7B, CommandKind::Deselect},      {0x4E, CommandKind::FieldReset},    {0x60, CommandKind::Buzzer},
    };
    // Every exchange is accounted by its kind: looked up by its code at once.
    static constexpr auto by_code = [] {
        std::array<CommandKind, 256> at{};
        at.fill(CommandKind::ReaderOnly);
        for (const auto& e : kinds) at[e.code] = e.kind;
        return at;
    }();
    return by_code[code];
}

const char* kind_name(CommandKind kind) noexcept {
    // In the order of the enumeration.
    static constexpr std::array<const char*, command_kinds> names{
        "request", "anticollision", "select", "halt",     "authenticate", "read",   "write",       "value",
        "verify",  "rats",          "apdu",   "deselect", "field reset",  "buzzer", "reader only", "unanswered"};
    return names[static_cast<std::size_t>(kind)];
}

Cost unanswered_cost(const UsbTiming& usb) { return {usb.interval_ms * 1000.0 * usb.frames, reader_us, 0, 0}; }

Cost exchange_cost(const ExchangeFacts& facts, const UsbTiming& usb) {
    const bool succeeded = facts.status == Status::Ok || facts.status == Status::CompareFailed;
    // Blocks that passed cost their time whatever came of them (a change not stored, a card that
    // fell silent).
    Air air = succeeded || !facts.blocks.empty() ? successful_air(facts) : failed_air(facts);
    if (facts.field_switched_on) {
        air.typical += power_up_us;
        air.bound += power_up_us;
    }
    return {2 * usb.interval_ms * 1000.0 * usb.frames, reader_us, air.typical, air.bound};
}

TimingAccount::Line TimingAccount::total() const noexcept {
    Line sum;
    for (const auto& line : lines_) {
        sum.exchanges += line.exchanges;
        sum.cost += line.cost;
    }
    return sum;
}

std::string timing_report(const TimingAccount& account, const UsbTiming& usb, const std::string& prefix) {
    std::string text;
    char line[160];
    auto row = [&](const char* name, const TimingAccount::Line& l) {
        std::snprintf(line, sizeof line, "%s%-14s %9llu %10.2f %9.2f %9.2f %9.2f\n", prefix.c_str(), name,
                      static_cast<unsigned long long>(l.exchanges), l.cost.total_us() / 1000, l.cost.usb_us / 1000,
                      l.cost.air_us / 1000, l.cost.reader_us / 1000);
        text += line;
    };
    std::snprintf(line, sizeof line, "%son a real reader (USB: %u x %g ms each way; cards at 106 kbit/s):\n",
                  prefix.c_str(), usb.frames, usb.interval_ms);
    text += line;
    std::snprintf(line, sizeof line, "%s%-14s %9s %10s %9s %9s %9s\n", prefix.c_str(), "command", "exchanges",
                  "total ms", "USB ms", "card ms", "reader ms");
    text += line;
    for (std::size_t k = 0; k < command_kinds; ++k) {
        const auto kind = static_cast<CommandKind>(k);
        if (account.line(kind).exchanges) row(kind_name(kind), account.line(kind));
    }
    const auto total = account.total();
    row("total", total);
    if (total.cost.bound_us > total.cost.air_us) {
        std::snprintf(line, sizeof line, "%sat most %.2f ms if every card took its whole frame waiting time\n",
                      prefix.c_str(), total.cost.bound_total_us() / 1000);
        text += line;
    }
    return text;
}

}  // namespace emulator
