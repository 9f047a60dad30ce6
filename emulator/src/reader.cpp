#include "emulator/reader.hpp"

#include <algorithm>
#include <thread>

#include <cardrules/ats.hpp>
#include <cardrules/uid.hpp>

#include "emulator/classic.hpp"
#include "emulator/frame.hpp"

namespace emulator {

namespace {

constexpr std::size_t max_reply = 60;
constexpr std::uint8_t get_response = 0xC0;
constexpr std::uint8_t more_data = 0x61;

std::optional<std::size_t> cascade_level(std::uint8_t sel) {
    const auto& codes = cardrules::uid::select_codes;
    const auto at = std::find(codes.begin(), codes.end(), sel);
    if (at == codes.end()) return std::nullopt;
    return static_cast<std::size_t>(at - codes.begin()) + 1;
}

KeyType key_type(std::uint8_t mode) { return (mode & 0x04) ? KeyType::B : KeyType::A; }

ClassicKey key_from(std::span<const std::uint8_t> bytes) {
    ClassicKey key{};
    std::copy_n(bytes.begin(), key.size(), key.begin());
    return key;
}

std::int32_t le32(std::span<const std::uint8_t> b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                     static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24);
}

// The four bytes of a cascade level as one number whose most significant bit is the bit that
// travels first (bit 0 of the first byte).
std::uint32_t travel_order(const std::array<std::uint8_t, 4>& bytes) noexcept {
    std::uint32_t rank = 0;
    for (std::size_t bit = 0; bit < 32; ++bit) rank = rank << 1 | ((bytes[bit / 8] >> (bit % 8)) & 1u);
    return rank;
}

std::optional<ValueOp> value_op(std::uint8_t op) {
    if (op < 0xC0 || op > 0xC2) return std::nullopt;
    return static_cast<ValueOp>(op);
}

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(std::span<const std::uint8_t> d, std::size_t offset) {
    return std::span<const std::uint8_t, N>(d.data() + offset, N);
}

// The command goes to the card, or fails with "no card" when there is none to take it.
template <class F>
Reply to_card(Card* card, F&& command) {
    return card ? command(*card) : Reply::fail(Status::NoCard);
}

}  // namespace

const Reader::Handler* Reader::handler_for(std::uint8_t code) noexcept {
    struct Entry {
        std::uint8_t code;
        Handler handler;
    };
    static constexpr Entry table[] = {
        {0x3F, {0, false, &Reader::close}},
        {0x41, {1, true, &Reader::request}},
        {0x42, {1, true, &Reader::anticoll}},
        {0x43, {4, true, &Reader::select}},
        {0x44, {2, true, &Reader::authenticate}},
        {0x45, {0, true, &Reader::halt}},
        {0x46, {1, true, &Reader::read}},
        {0x47, {17, true, &Reader::write, Changes::SelectedCard}},
        {0x4C, {8, false, &Reader::load_key}},
        {0x4E, {1, false, &Reader::reset}},
        {0x4F, {0, false, &Reader::info}},
        {0x50, {0, false, &Reader::set_control}},
        {0x51, {0, false, &Reader::clear_control}},
        {0x52, {0, false, &Reader::config}},
        {0x53, {22, true, &Reader::verify}},
        {0x60, {4, false, &Reader::buzzer}},
        {0x61, {2, false, &Reader::read_eeprom}},
        {0x62, {-1, false, &Reader::write_eeprom}},
        {0x70, {7, true, &Reader::value, Changes::SelectedCard}},
        {0x71, {2, true, &Reader::anticoll2}},
        {0x72, {3, true, &Reader::authenticate2}},
        {0x73, {8, true, &Reader::authenticate_key}},
        {0x74, {2, true, &Reader::cascade_anticoll}},
        {0x75, {5, true, &Reader::cascade_select}},
        {0x76, {5, true, &Reader::write_page, Changes::SelectedCard}},
        {0x77, {6, true, &Reader::value_in_place, Changes::SelectedCard}},
        {0x7A, {1, true, &Reader::rats}},
        {0x7B, {1, true, &Reader::deselect}},
        {0x7D, {-1, true, &Reader::apdu, Changes::CardInProtocol}},
        {0x80, {5, true, &Reader::shc_authenticate}},
        {0x81, {1, true, &Reader::shc_read}},
        {0x82, {5, true, &Reader::shc_write, Changes::SelectedCard}},
    };
    // Every exchange looks its command up: by its code at once, not by walking the table.
    static constexpr std::uint8_t none = 0xFF;
    static constexpr auto slot = [] {
        std::array<std::uint8_t, 256> at{};
        at.fill(none);
        for (std::size_t i = 0; i < std::size(table); ++i) at[table[i].code] = static_cast<std::uint8_t>(i);
        return at;
    }();
    return slot[code] == none ? nullptr : &table[slot[code]].handler;
}

Reader::Reader(ReaderOptions options) : options_(std::move(options)) {}

Reply Reader::dispatch(std::uint8_t code, Data data) {
    const Handler* h = handler_for(code);
    if (!h) return Reply::fail(Status::NotSupported);
    if (h->length >= 0 && data.size() != static_cast<std::size_t>(h->length)) return Reply::fail(Status::BadArgument);
    field_switched_on_ = h->needs_card && !field_on_;
    if (field_switched_on_) switch_field_on();
    Card* changing = !options_.keep_change                   ? nullptr
                     : h->changes == Changes::SelectedCard   ? selected()
                     : h->changes == Changes::CardInProtocol ? in_protocol()
                                                             : nullptr;
    return changing ? run_and_keep(*h, *changing, data) : (this->*(h->run))(data);
}

Reply Reader::run_and_keep(const Handler& handler, Card& card, Data data) {
    const auto memory = card.kept_memory();
    before_change_.assign(memory.begin(), memory.end());
    const auto generation = card.generation();
    Reply reply = (this->*(handler.run))(data);
    if (card.generation() == generation || options_.keep_change(card)) return reply;
    card.restore_kept_memory(before_change_);
    return Reply::fail(Status::NotStored);
}

std::size_t Reader::exchange(std::span<const std::uint8_t> frame, std::span<std::uint8_t, max_reply_frame> reply) {
    // Only pacing in real time needs the moment the exchange began; the clock costs as much as a
    // whole read of a block otherwise.
    const auto start = options_.real_time ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const auto command = parse_command(frame);
    if (!command) {
        const Cost cost = unanswered_cost(options_.usb);
        clock_us_ += cost.total_us();
        pace(start, CommandKind::Unanswered, cost);
        return 0;
    }
    const Card* card = options_.air ? (selected() ? selected() : in_protocol()) : nullptr;
    link_.clear_log();
    Reply answer = dispatch(command->code, command->data);
    if (answer.status != Status::Ok) answer.data.clear();  // a failure carries no data
    const ExchangeFacts facts = facts_of(*command, answer);
    const Cost cost = exchange_cost(facts, options_.usb);
    if (options_.air) {
        // The command reaches the air once it has crossed the USB link and the reader has read it.
        air_frames_.clear();
        air_.frames_of(facts, card, clock_us_ + cost.usb_us / 2 + cost.reader_us / 2, air_frames_);
        if (!air_frames_.empty()) options_.air(air_frames_);
    }
    clock_us_ += cost.total_us();
    pace(start, kind_of(command->code), cost);
    return write_frame(static_cast<std::uint8_t>(answer.status), answer.data, reply);
}

ExchangeFacts Reader::facts_of(const Command& command, const Reply& reply) const noexcept {
    const Card* card = selected();
    return {.code = command.code,
            .data = command.data,
            .status = reply.status,
            .reply = reply.data,
            .page_card = card && card->sak() == 0x00,
            .field_switched_on = field_switched_on_,
            .fwi = fwi_,
            .blocks = link_.log()};
}

void Reader::pace(std::chrono::steady_clock::time_point start, CommandKind kind, const Cost& cost) {
    timing_.add(kind, cost);
    if (options_.real_time)
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double, std::micro>(cost.total_us())));
}

std::optional<std::vector<std::uint8_t>> Reader::exchange(std::span<const std::uint8_t> frame) {
    std::array<std::uint8_t, max_reply_frame> reply{};
    const std::size_t size = exchange(frame, reply);
    if (size == 0) return std::nullopt;
    return std::vector<std::uint8_t>(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(size));
}

void Reader::place(std::shared_ptr<Card> card) {
    if (!card || std::find(field_.begin(), field_.end(), card) != field_.end()) return;
    card->power_up();
    field_.push_back(std::move(card));
}

bool Reader::remove(const std::shared_ptr<Card>& card) {
    const auto it = std::find(field_.begin(), field_.end(), card);
    if (it == field_.end()) return false;
    if (selected_ == card.get()) selected_ = nullptr;
    if (in_protocol_ == card.get()) in_protocol_ = nullptr;
    field_.erase(it);
    return true;
}

void Reader::switch_field_on() {
    for (auto& c : field_) c->power_up();
    field_on_ = true;
}

void Reader::cycle_field() {
    field_on_ = false;
    switch_field_on();
}

Card* Reader::selected() const noexcept {
    const bool still = selected_ && (selected_->state() == State::Active || selected_->state() == State::Authenticated);
    return still ? selected_ : nullptr;
}

Card* Reader::in_protocol() const noexcept {
    return in_protocol_ && in_protocol_->state() == State::Protocol ? in_protocol_ : nullptr;
}

std::optional<ClassicKey> Reader::stored_key(std::uint8_t mode, std::uint8_t sector) const {
    const auto it = keys_.find({mode, sector});
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

// ---- the reader itself ----

Reply Reader::reset(Data) {
    cycle_field();
    return Reply::ok();
}

Reply Reader::close(Data) {
    for (auto& c : field_) c->power_up();
    field_on_ = false;
    return Reply::ok();
}

Reply Reader::config(Data) { return Reply::ok(); }

Reply Reader::info(Data) {
    const std::string& id = options_.identity;
    return Reply::ok({id.begin(), id.begin() + static_cast<std::ptrdiff_t>(std::min(id.size(), max_reply))});
}

Reply Reader::set_control(Data) {
    control_bit_ = true;
    return Reply::ok();
}

Reply Reader::clear_control(Data) {
    control_bit_ = false;
    return Reply::ok();
}

Reply Reader::buzzer(Data d) {
    const Beep beep{std::chrono::milliseconds(d[0] * 10), std::chrono::milliseconds(d[1] * 10)};
    for (int i = 0; i < d[3]; ++i) beeps_.push_back(beep);
    return Reply::ok();
}

Reply Reader::read_eeprom(Data d) {
    const std::size_t addr = d[0], count = d[1];
    if (addr + count > eeprom_size || count > max_reply) return Reply::fail(Status::BadArgument);
    return Reply::ok({eeprom_.begin() + addr, eeprom_.begin() + addr + count});
}

Reply Reader::write_eeprom(Data d) {
    if (d.size() < 2) return Reply::fail(Status::BadArgument);
    const std::size_t addr = d[0], count = d[1];
    if (d.size() != count + 2 || addr + count > eeprom_size) return Reply::fail(Status::BadArgument);
    std::copy(d.begin() + 2, d.end(), eeprom_.begin() + static_cast<std::ptrdiff_t>(addr));
    return Reply::ok();
}

// ---- activation ----

Reply Reader::request(Data d) {
    bool wupa = false;
    switch (d[0]) {
        case 0x26:
        case 0x00:
            break;
        case 0x52:
        case 0x01:
            wupa = true;
            break;
        default:
            return Reply::fail(Status::BadArgument);
    }
    std::uint16_t atqa = 0;
    bool answered = false;
    for (auto& c : field_) {
        if (c->wake(wupa)) {
            atqa |= c->atqa();
            answered = true;
        }
    }
    if (!answered) return Reply::fail(Status::NoCard);
    return Reply::ok({static_cast<std::uint8_t>(atqa), static_cast<std::uint8_t>(atqa >> 8)});
}

Reply Reader::anticoll(Data d) {
    if (d[0] != 0) return Reply::fail(Status::BadArgument);
    return anticollision(cardrules::uid::select_codes[0], cardrules::uid::nvb_none_known);
}

Reply Reader::anticoll2(Data d) { return anticollision(d[1], d[0]); }
Reply Reader::cascade_anticoll(Data d) { return anticollision(d[0], d[1]); }

Reply Reader::anticollision(std::uint8_t sel, std::uint8_t nvb) {
    const auto level = cascade_level(sel);
    if (!level || (nvb != 0x20 && nvb != 0x00)) return Reply::fail(Status::BadArgument);
    // Bits travel least significant first and at a collision the reader follows the 1 branch,
    // so the card it ends up with is the one whose bits, in the order they travel, rank highest:
    // one pass over the field finds it.
    Card* winner = nullptr;
    std::uint32_t best = 0;
    for (auto& c : field_) {
        if (c->state() != State::Ready || c->level() != *level) {
            c->drop();  // a frame a card in any other state does not expect
            continue;
        }
        const std::uint32_t rank = travel_order(c->cascade_bytes(*level));
        if (!winner || rank > best) {
            winner = c.get();
            best = rank;
        }
    }
    if (!winner) return Reply::fail(Status::NoCard);
    const auto bytes = winner->cascade_bytes(*level);
    return Reply::ok({bytes.begin(), bytes.end()});
}

Reply Reader::select(Data d) { return select_at(1, d); }

Reply Reader::cascade_select(Data d) {
    const auto level = cascade_level(d[0]);
    if (!level) return Reply::fail(Status::BadArgument);
    return select_at(*level, d.subspan(1));
}

Reply Reader::select_at(std::size_t level, Data serial) {
    // Every READY card whose bytes at this level match answers and moves on: cards that share
    // the first part of a longer UID go on together and part at the next level's anticollision.
    // A complete UID is unique, so only one card becomes ACTIVE.
    bool any = false;
    bool completed = false;
    std::uint8_t sak = 0;
    for (auto& c : field_) {
        const auto bytes = c->cascade_bytes(level);
        const bool match = c->state() == State::Ready && c->level() == level &&
                           std::equal(bytes.begin(), bytes.end(), serial.begin(), serial.end());
        const bool completes = level >= c->cascade_levels();
        if (match && !(completes && completed)) {
            any = true;
            completed = completed || completes;
            sak |= c->sak_at(level);
            c->select_level();
            if (c->state() == State::Active) selected_ = c.get();
        } else {
            c->drop();
        }
    }
    if (!any) return Reply::fail(Status::NoCard);
    return Reply::ok({sak});
}

Reply Reader::halt(Data) {
    Card* card = selected();
    if (!card) return Reply::fail(Status::NoCard);
    card->halt();
    return Reply::ok();
}

// ---- keys and authentication ----

Reply Reader::load_key(Data d) {
    if (d[1] >= key_sectors) return Reply::fail(Status::BadArgument);
    keys_[{d[0], d[1]}] = key_from(d.subspan(2));
    return Reply::ok();
}

Reply Reader::authenticate(Data d) {
    if (d[1] >= key_sectors) return Reply::fail(Status::BadArgument);
    return to_card(selected(),
                   [&](Card& c) { return c.authenticate_sector(key_type(d[0]), d[1], stored_key(d[0], d[1])); });
}

Reply Reader::authenticate2(Data d) {
    if (d[1] >= key_sectors) return Reply::fail(Status::BadArgument);
    return to_card(selected(),
                   [&](Card& c) { return c.authenticate_block(key_type(d[0]), d[2], stored_key(d[0], d[1])); });
}

Reply Reader::authenticate_key(Data d) {
    return to_card(selected(),
                   [&](Card& c) { return c.authenticate_block(key_type(d[0]), d[1], key_from(d.subspan(2))); });
}

// ---- memory ----

Reply Reader::read(Data d) {
    return to_card(selected(), [&](Card& c) { return c.read(d[0]); });
}

Reply Reader::write(Data d) {
    return to_card(selected(), [&](Card& c) { return c.write(d[0], fixed<16>(d, 1)); });
}

Reply Reader::verify(Data d) {
    Card* card = selected();
    const auto serial = card ? card->cascade_bytes(1) : std::array<std::uint8_t, 4>{};
    if (!card || !std::equal(serial.begin(), serial.end(), d.begin())) return Reply::fail(Status::NoCard);
    const std::uint8_t mode = d[4], block = d[5];
    const auto slot_sector = static_cast<std::uint8_t>(cardrules::classic::sector_of_block(block));
    Reply r = card->authenticate_block(key_type(mode), block, stored_key(mode, slot_sector));
    if (r.status != Status::Ok) return r;
    r = card->read(block);
    if (r.status != Status::Ok) return r;
    const auto expected = d.subspan(6);
    return Reply::fail(std::equal(expected.begin(), expected.end(), r.data.begin(), r.data.end())
                           ? Status::Ok
                           : Status::CompareFailed);
}

Reply Reader::value(Data d) {
    const auto op = value_op(d[0]);
    if (!op) return Reply::fail(Status::BadArgument);
    return to_card(selected(), [&](Card& c) { return c.value(*op, d[1], le32(d.subspan(2)), d[6]); });
}

Reply Reader::value_in_place(Data d) {
    const auto op = value_op(d[0]);
    if (!op) return Reply::fail(Status::BadArgument);
    return to_card(selected(), [&](Card& c) { return c.value(*op, d[1], le32(d.subspan(2)), d[1]); });
}

Reply Reader::write_page(Data d) {
    return to_card(selected(), [&](Card& c) { return c.write_page(d[0], fixed<4>(d, 1)); });
}

// ---- SHC1102 ----

Reply Reader::shc_authenticate(Data d) {
    return to_card(selected(), [&](Card& c) { return c.shc_authenticate(d[0], fixed<4>(d, 1)); });
}

Reply Reader::shc_read(Data d) {
    return to_card(selected(), [&](Card& c) { return c.shc_read(d[0]); });
}

Reply Reader::shc_write(Data d) {
    return to_card(selected(), [&](Card& c) { return c.shc_write(d[0], fixed<4>(d, 1)); });
}

// ---- ISO/IEC 14443-4 ----

Reply Reader::rats(Data d) {
    Card* card = selected();
    if (!card) return Reply::fail(Status::NoCard);
    Reply r = card->rats(d[0]);
    if (card->state() == State::Protocol) {
        in_protocol_ = card;
        fwi_ = cardrules::ats::frame_waiting_integer(r.data);
        link_.start(r.data, d[0]);
        response_size_ = response_sent_ = 0;
    }
    return r;
}

// The host's link carries a reply frame of 60 bytes, the air frames of the FSD: the block layer
// puts the card's whole response together, and a response longer than a reply frame goes to the
// host in parts, the first with 61 XX (XX bytes remain, 00 for 256 or more), the rest for GET
// RESPONSE (00 C0 00 00 Le), as ISO/IEC 7816-4 chains them. GET RESPONSE is the reader's to
// answer and never reaches the card.
Reply Reader::apdu(Data d) {
    Card* card = in_protocol();
    if (!card) return Reply::fail(Status::NoCard);
    if (d.size() == 5 && d[0] == 0x00 && d[1] == get_response && d[2] == 0 && d[3] == 0) {
        if (response_size_ == 0) return Reply::ok({0x69, 0x85});  // nothing left to fetch
        return Reply::ok(next_part(d[4] == 0 ? 256 : d[4]));
    }
    response_size_ = response_sent_ = 0;
    const auto size = link_.transceive(*card, d, response_);
    if (!size) return Reply::fail(Status::NoCard);
    if (*size <= ReplyData::capacity)
        return Reply::ok(ReplyData(response_.begin(), response_.begin() + static_cast<std::ptrdiff_t>(*size)));
    response_size_ = *size;
    return Reply::ok(next_part(ReplyData::capacity - 2));
}

ReplyData Reader::next_part(std::size_t limit) noexcept {
    const std::size_t data_end = response_size_ - 2;
    // Room for the status word after the data of this part.
    const std::size_t n = std::min({data_end - response_sent_, limit, ReplyData::capacity - 2});
    ReplyData out(response_.begin() + static_cast<std::ptrdiff_t>(response_sent_),
                  response_.begin() + static_cast<std::ptrdiff_t>(response_sent_ + n));
    response_sent_ += n;
    const std::size_t left = data_end - response_sent_;
    if (left == 0) {
        out.append(std::span<const std::uint8_t>(response_.data() + data_end, 2));
        response_size_ = response_sent_ = 0;
    } else {
        out.append(std::array<std::uint8_t, 2>{more_data, static_cast<std::uint8_t>(left > 0xFF ? 0x00 : left)});
    }
    return out;
}

// The host's CID is the one its RATS gave the card, which the link already uses.
Reply Reader::deselect(Data) {
    return to_card(in_protocol(),
                   [&](Card& c) { return link_.deselect(c) ? Reply::ok() : Reply::fail(Status::NoCard); });
}

}  // namespace emulator
