// The emulated reader: takes command frames, answers reply frames, and holds the field into which
// cards are placed and from which they are taken away at any time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emulator/air.hpp"
#include "emulator/block_link.hpp"
#include "emulator/card.hpp"
#include "emulator/timing.hpp"

namespace emulator {

struct Command;

struct Beep {
    std::chrono::milliseconds on, off;
};

// Keeps a card's changed memory (writes it back to its image) before the reader acknowledges the
// change; false when it could not. The reader then puts the card back as it was and answers
// "not stored", so that what the application is told is what the card and its image hold.
using KeepChange = std::function<bool(const Card&)>;

struct ReaderOptions {
    std::string identity = "TALVEX emulated reader 1.0";
    // Every exchange takes as long as the timing model says a real reader takes, instead of
    // answering at once; without it the time is only accounted.
    bool real_time = false;
    UsbTiming usb;
    KeepChange keep_change{};  // none: changes live in memory only
    AirObserver air{};         // none: the frames on the air are not made at all
};

class Reader {
  public:
    static constexpr std::size_t eeprom_size = 256;
    static constexpr std::size_t key_sectors = 40;

    explicit Reader(ReaderOptions options = {});

    // The largest reply frame: 60 data bytes and the four around them.
    static constexpr std::size_t max_reply_frame = ReplyData::capacity + 4;

    // One command frame in, its reply frame written into reply; returns the reply's size, or 0
    // for a frame the reader cannot parse (it gets no reply). Allocates nothing.
    std::size_t exchange(std::span<const std::uint8_t> frame, std::span<std::uint8_t, max_reply_frame> reply);
    // The same, with the reply in a vector of its own: none for a frame that gets no reply.
    std::optional<std::vector<std::uint8_t>> exchange(std::span<const std::uint8_t> frame);

    void place(std::shared_ptr<Card> card);
    bool remove(const std::shared_ptr<Card>& card);
    const std::vector<std::shared_ptr<Card>>& cards() const noexcept { return field_; }

    std::array<std::uint8_t, eeprom_size>& eeprom() noexcept { return eeprom_; }
    bool control_bit() const noexcept { return control_bit_; }
    bool field_on() const noexcept { return field_on_; }
    const std::vector<Beep>& beeps() const noexcept { return beeps_; }

    // What the exchanges so far would have taken on a real reader, by kind of command.
    const TimingAccount& timing() const noexcept { return timing_; }
    const UsbTiming& usb_timing() const noexcept { return options_.usb; }
    void clear_timing() noexcept { timing_.clear(); }

  private:
    using Data = std::span<const std::uint8_t>;
    // The card whose memory a command may change.
    enum class Changes { Nothing, SelectedCard, CardInProtocol };
    struct Handler {
        int length;       // data bytes the command takes; -1 when the handler checks them
        bool needs_card;  // turns the field back on after close
        Reply (Reader::*run)(Data);
        Changes changes = Changes::Nothing;
    };
    static const Handler* handler_for(std::uint8_t code) noexcept;

    Reply reset(Data);
    Reply close(Data);
    Reply config(Data);
    Reply info(Data);
    Reply set_control(Data);
    Reply clear_control(Data);
    Reply buzzer(Data);
    Reply read_eeprom(Data);
    Reply write_eeprom(Data);
    Reply request(Data);
    Reply anticoll(Data);
    Reply anticoll2(Data);
    Reply cascade_anticoll(Data);
    Reply select(Data);
    Reply cascade_select(Data);
    Reply halt(Data);
    Reply load_key(Data);
    Reply authenticate(Data);
    Reply authenticate2(Data);
    Reply authenticate_key(Data);
    Reply read(Data);
    Reply write(Data);
    Reply verify(Data);
    Reply value(Data);
    Reply value_in_place(Data);
    Reply write_page(Data);
    Reply shc_authenticate(Data);
    Reply shc_read(Data);
    Reply shc_write(Data);
    Reply rats(Data);
    Reply apdu(Data);
    Reply deselect(Data);

    void switch_field_on();
    void cycle_field();
    Reply anticollision(std::uint8_t sel, std::uint8_t nvb);
    Reply select_at(std::size_t level, Data serial);
    Card* selected() const noexcept;  // ACTIVE or AUTHENTICATED
    Card* in_protocol() const noexcept;
    Reply dispatch(std::uint8_t code, Data data);
    // Accounts one exchange and, in real time, waits until the time it takes has passed.
    void pace(std::chrono::steady_clock::time_point start, CommandKind kind, const Cost& cost);
    ExchangeFacts facts_of(const Command& command, const Reply& reply) const noexcept;
    Reply run_and_keep(const Handler& handler, Card& card, Data data);
    // The next part of a response too long for one reply frame, with 61 XX while more is left.
    ReplyData next_part(std::size_t limit) noexcept;
    std::optional<ClassicKey> stored_key(std::uint8_t mode, std::uint8_t sector) const;

    ReaderOptions options_;
    std::vector<std::shared_ptr<Card>> field_;
    // Only the reader makes a card ACTIVE (select) or enters the -4 protocol with it (RATS), so
    // it knows the card each command goes to without walking the field; a card that has since
    // left that state (halt, a failed authentication, the field cycled) is no longer taken.
    Card* selected_ = nullptr;
    Card* in_protocol_ = nullptr;
    std::array<std::uint8_t, eeprom_size> eeprom_{};
    std::map<std::pair<std::uint8_t, std::uint8_t>, ClassicKey> keys_;
    std::vector<Beep> beeps_;
    std::vector<std::uint8_t> before_change_;  // the changed card's memory, to undo a change not kept
    bool control_bit_ = false;
    bool field_on_ = true;
    bool field_switched_on_ = false;  // by the command being answered
    unsigned fwi_ = 4;                // of the card in the -4 protocol, from its ATS
    BlockLink link_;                  // with the card in the -4 protocol
    // The last response APDU: its data from `response_sent_` on is what a response too long for
    // a reply frame still has to hand the host (GET RESPONSE), its status word at the end.
    std::array<std::uint8_t, BlockLink::max_response> response_{};
    std::size_t response_size_ = 0;
    std::size_t response_sent_ = 0;
    TimingAccount timing_;
    double clock_us_ = 0;  // the session's time on a real reader, from the timing model
    AirModel air_;
    std::vector<capture::AirFrame> air_frames_;
};

}  // namespace emulator
