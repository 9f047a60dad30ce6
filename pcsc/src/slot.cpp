// Activation, presence and power: how a card in the field becomes the card in the PC/SC slot.
#include "slot.hpp"

#include <array>

#include "library_result.hpp"
#include "talvex.h"

namespace talvex_pcsc {

namespace {

constexpr std::uint8_t wake_up_all = 0x52;  // WUPA: halted cards answer too, so a powered-down card is still found
constexpr std::uint8_t cascade_tag = 0x88;
constexpr std::uint8_t sak_uid_incomplete = 0x04;
constexpr std::uint8_t anticollision_nvb = 0x20;
constexpr std::array<std::uint8_t, 3> select_codes{0x93, 0x95, 0x97};
constexpr std::uint8_t field_off_ms = 10;
// FSDI 5: the reader takes frames of up to 64 bytes; CID 0.
constexpr std::uint8_t rats_parameter = 0x50;

}  // namespace

Outcome Slot::activate(CardIdentity& found) {
    found = {};
    // A selected card ignores a wake-up and falls back to idle; halted, it answers one. With no
    // card selected the reader says so, which changes nothing.
    if (TALVEX_halt() == library_failed) return Outcome::LinkFailed;
    std::uint16_t atqa = 0;
    if (const auto r = TALVEX_request(wake_up_all, &atqa)) return outcome_of(r);
    for (const std::uint8_t sel : select_codes) {
        std::uint32_t serial = 0;
        if (const auto r = TALVEX_CaseAnticoll(anticollision_nvb, sel, &serial)) return outcome_of(r);
        std::uint8_t sak = 0;
        if (const auto r = TALVEX_CaseSelect(sel, serial, &sak)) return outcome_of(r);
        const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8),
                                                static_cast<std::uint8_t>(serial >> 16),
                                                static_cast<std::uint8_t>(serial >> 24)};
        if (sak & sak_uid_incomplete) {
            if (bytes[0] != cascade_tag) return Outcome::NoCard;  // not a cascade we can follow
            found.uid.insert(found.uid.end(), bytes.begin() + 1, bytes.end());
            continue;
        }
        found.uid.insert(found.uid.end(), bytes.begin(), bytes.end());
        found.sak = sak;
        found.kind = kind_of(sak, found.uid.size());
        return Outcome::Ok;
    }
    return Outcome::NoCard;  // the UID never completed
}

void Slot::forget() noexcept {
    card_.reset();
    authentication_.reset();
    atr_.clear();
    powered_ = false;
}

Outcome Slot::probe_protocol_card() {
    // An empty exchange reaches only a card in the block protocol, and changes nothing in it.
    const std::uint8_t nothing[1] = {};
    std::uint8_t reply[60];
    std::uint8_t length = 0;
    const auto r = TALVEX_DSFBTrans(nothing, 0, reply, &length);
    if (r == library_failed) return Outcome::LinkFailed;
    if (r != 0) forget();
    return r == 0 ? Outcome::Ok : Outcome::NoCard;
}

Outcome Slot::reactivate_session() {
    CardIdentity found;
    const Outcome o = activate(found);
    if (o == Outcome::LinkFailed) return o;
    if (o != Outcome::Ok || !card_ || found.uid != card_->uid) {
        forget();
        return Outcome::NoCard;
    }
    if (authentication_) {
        const auto& a = *authentication_;
        if (TALVEX_authentication2(a.mode, a.key_number, a.block) != 0) {
            // The key no longer opens the sector (its trailer was rewritten): the client has to
            // authenticate again, and the card must be selected again before it can.
            authentication_.reset();
            return activate(found) == Outcome::LinkFailed ? Outcome::LinkFailed : Outcome::Ok;
        }
    }
    return Outcome::Ok;
}

Outcome Slot::presence() {
    const Outcome o = probe();
    // A serial or network reader that went away stays failed until its link is opened again;
    // pcscd polls presence, so the next poll finds a reader that came back.
    if (o == Outcome::LinkFailed) TALVEX_Reset();
    return o;
}

Outcome Slot::probe() {
    // Re-activation would take a card out of the block protocol; a storage card's session
    // survives it, its authentication being restored.
    if (card_ && powered_ && card_->kind == CardKind::Iso14443_4) return probe_protocol_card();
    if (card_) return reactivate_session();
    CardIdentity found;
    const Outcome o = activate(found);
    if (o == Outcome::Ok) card_ = std::move(found);
    return o;
}

Outcome Slot::power_up() {
    // Whichever card answers is the slot's card from now on: PC/SC takes its ATR as given.
    forget();
    if (TALVEX_reset(field_off_ms) == library_failed) return Outcome::LinkFailed;
    CardIdentity found;
    if (const Outcome o = activate(found); o != Outcome::Ok) return o;
    if (found.kind == CardKind::Iso14443_4) {
        std::uint8_t ats[60] = {};
        if (const auto r = TALVEX_RATS(rats_parameter, ats)) return outcome_of(r);
        found.ats.assign(ats, ats + ats[0]);
        atr_ = iso14443_4_atr(found.ats);
    } else {
        atr_ = storage_card_atr(found.kind);
    }
    card_ = std::move(found);
    powered_ = true;
    return Outcome::Ok;
}

void Slot::power_down() {
    if (card_ && powered_) {
        // Best effort: a card that is already gone does not need telling.
        if (card_->kind == CardKind::Iso14443_4) TALVEX_DeSelect(0);
        else TALVEX_halt();
    }
    authentication_.reset();
    atr_.clear();
    powered_ = false;
}

}  // namespace talvex_pcsc
