// How long an exchange takes on a real reader: the USB transfers that carry the command frame out
// and the reply frame back, the reader's own processing, and the time on the air of what the
// reader does with the card at 106 kbit/s, counted in bit periods as ISO/IEC 14443-2 and -3 frame
// them, with the cards' EEPROM programming times. The emulator answers in nanoseconds; this is
// what lets a user see whether a transaction fits the time a card is held to the reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "emulator/status.hpp"

namespace emulator {

// The USB link between the computer and the reader: a full-speed interrupt endpoint in each
// direction, polled every interval; a frame waits for its polls in each direction.
struct UsbTiming {
    double interval_ms = 1.0;  // the endpoints' polling interval
    unsigned frames = 1;       // polling intervals one transfer takes
};

namespace timing {

// Every figure of the model, in microseconds, with where it comes from in the emulator's README.
constexpr double carrier_hz = 13.56e6;
constexpr double bit_us = 128 / carrier_hz * 1e6;                // one bit period at 106 kbit/s
constexpr double reply_delay_us = 1236 / carrier_hz * 1e6;       // card's frame delay time, n = 9
constexpr double turnaround_us = 1172 / carrier_hz * 1e6;        // reader's frame after a card's
constexpr double no_answer_us = 1000;                            // reader's wait for an answer that never comes
constexpr double power_up_us = 5000;                             // field on until cards take a request
constexpr double reader_us = 100;                                // the reader's own work on a frame
constexpr double classic_write_us = 3200;                        // Classic EEPROM programming, a write
constexpr double classic_transfer_us = 4000;                     // Classic EEPROM programming, a transfer
constexpr double page_write_us = 4100;                           // Ultralight / NTAG / SHC1102 page programming
constexpr double activation_wait_us = 65536 / carrier_hz * 1e6;  // longest a card may take to send its ATS

// Bit periods of frames on the air: the reader's standard frame is a start bit, nine bits a byte
// (eight and parity) and an end of communication two periods long; the card's ends after one.
constexpr double reader_frame_bits(std::size_t bytes) { return 9.0 * static_cast<double>(bytes) + 3; }
constexpr double card_frame_bits(std::size_t bytes) { return 9.0 * static_cast<double>(bytes) + 2; }
constexpr double short_frame_bits = 7 + 3;  // REQA, WUPA
constexpr double ack_bits = 4 + 2;          // ACK or NAK, four bits

// The frame waiting time an ATS declares through FWI (ISO/IEC 14443-4): 256 x 16 x 2^FWI / fc.
double frame_waiting_us(unsigned fwi);

// What UPDATE BINARY of `count` bytes at `offset` takes a Type 4 card: it programs its EEPROM a
// 4-byte page at a time, as the page cards do, each page the update touches.
constexpr std::size_t type4_page_bytes = 4;
constexpr double type4_update_us(std::size_t offset, std::size_t count) {
    if (count == 0) return 0;
    const std::size_t pages = (offset + count - 1) / type4_page_bytes - offset / type4_page_bytes + 1;
    return static_cast<double>(pages) * page_write_us;
}

}  // namespace timing

// What a command is, for the account: its kind and the share of each part in its time.
enum class CommandKind : std::uint8_t {
    Request,
    Anticollision,
    Select,
    Halt,
    Authenticate,
    Read,
    Write,
    Value,
    Verify,
    Rats,
    Apdu,
    Deselect,
    FieldReset,
    Buzzer,
    ReaderOnly,  // info, config, control bit, EEPROM, key loading, close: no card involved
    Unanswered,  // a frame the reader cannot parse
};
constexpr std::size_t command_kinds = 16;
const char* kind_name(CommandKind kind) noexcept;

struct Cost {
    double usb_us = 0;
    double reader_us = 0;
    double air_us = 0;    // on the air and in the card, as the card typically answers
    double bound_us = 0;  // the same as the longest the card may take (its frame waiting time)
    double total_us() const noexcept { return usb_us + reader_us + air_us; }
    double bound_total_us() const noexcept { return usb_us + reader_us + bound_us; }
    Cost& operator+=(const Cost& other) noexcept {
        usb_us += other.usb_us;
        reader_us += other.reader_us;
        air_us += other.air_us;
        bound_us += other.bound_us;
        return *this;
    }
};

// One ISO/IEC 14443-4 block (or PPS) that passed between the reader and the card, without its
// CRC; a card's block says how long the card worked before it and how long it was allowed to
// take (its frame waiting time, times the WTXM it was granted).
struct AirBlock {
    bool from_card = false;
    std::span<const std::uint8_t> bytes;
    double work_us = 0;
    double window_us = 0;
};

// What the model needs to know of one exchange besides its frames.
struct ExchangeFacts {
    std::uint8_t code = 0;
    std::span<const std::uint8_t> data;  // the command's data
    Status status = Status::Ok;
    std::span<const std::uint8_t> reply;  // the reply's data
    bool page_card = false;               // the selected card keeps 4-byte pages
    bool field_switched_on = false;       // the command found the field off and turned it on
    unsigned fwi = 4;                     // the selected card's FWI, from its ATS
    std::span<const AirBlock> blocks;     // of an APDU or a deselect, in the order they passed
};

// The kind of a command code.
CommandKind kind_of(std::uint8_t code) noexcept;

// The cost of one exchange (none for a frame the reader cannot parse: it is written and not
// answered, so it costs the transfer out alone).
Cost exchange_cost(const ExchangeFacts& facts, const UsbTiming& usb);
Cost unanswered_cost(const UsbTiming& usb);

// The sums of a session, by kind of command. Fixed in size: accounting allocates nothing.
class TimingAccount {
  public:
    struct Line {
        std::uint64_t exchanges = 0;
        Cost cost;
    };
    // Every exchange is added: inline, as it is a handful of additions.
    void add(CommandKind kind, const Cost& cost) noexcept {
        auto& line = lines_[static_cast<std::size_t>(kind)];
        ++line.exchanges;
        line.cost += cost;
    }
    const Line& line(CommandKind kind) const noexcept { return lines_[static_cast<std::size_t>(kind)]; }
    Line total() const noexcept;
    void clear() noexcept { lines_ = {}; }

  private:
    std::array<Line, command_kinds> lines_{};
};

// The account as a table for people, one line per kind of command that occurred, then the total;
// every line starts with prefix.
std::string timing_report(const TimingAccount& account, const UsbTiming& usb, const std::string& prefix);

}  // namespace emulator
