// Activation, presence and power: how a card in the field becomes the card in the PC/SC slot.
#include "slot.hpp"

#include "outcome.hpp"

namespace talvex_pcsc {

namespace {

constexpr std::uint8_t field_off_ms = 10;

}  // namespace

void Slot::forget() noexcept {
    card_.reset();
    authentication_.reset();
    atr_.clear();
    powered_ = false;
}

void Slot::removed() noexcept {
    forget();
    removed_at_ = now_();
}

bool Slot::removal_held() noexcept {
    if (removed_at_ && now_() - *removed_at_ < removal_hold) return true;
    removed_at_.reset();
    return false;
}

Outcome Slot::probe_protocol_card() {
    // An empty exchange reaches only a card in the block protocol, and changes nothing in it.
    const Outcome o =
        guarded([&] { talvex::Iso14443Card(*reader_, *card_, talvex::Selection::InProtocol).transceive({}); });
    if (o == Outcome::NoCard) removed();
    return o;
}

Outcome Slot::restore_authentication() {
    if (!authentication_) return Outcome::Ok;
    const auto a = *authentication_;
    return guarded([&] {
        talvex::ClassicCard card(*reader_, *card_, talvex::Selection::AlreadySelected);
        // A key that no longer opens the sector (its trailer was rewritten): the client has to
        // authenticate again; the card has been selected again for it.
        if (!card.authenticate_stored(a.block, a.type, a.key_number)) authentication_.reset();
    });
}

Outcome Slot::reactivate_session() {
    // Selected by its UID, the card answers only if it is still the one in the slot.
    const Outcome o = guarded([&] { reader_->activate(card_->uid); });
    if (o != Outcome::Ok) {
        if (o == Outcome::NoCard) removed();
        return o;
    }
    return restore_authentication();
}

Outcome Slot::presence() {
    const Outcome o = probe();
    // A serial or network reader that went away stays failed until its link is opened again;
    // pcscd polls presence, so the next poll finds a reader that came back.
    if (o == Outcome::LinkFailed) guarded([&] { reader_->reset_link(); });
    return o;
}

Outcome Slot::probe() {
    if (removal_held()) return Outcome::NoCard;
    // Re-activation would take a card out of the block protocol; a storage card's session
    // survives it, its authentication being restored.
    if (card_ && powered_ && in_protocol()) return probe_protocol_card();
    if (card_) return reactivate_session();
    // WUPA: a powered-down (halted) card is still found.
    std::optional<talvex::CardInfo> found;
    const Outcome o = guarded([&] { found = reader_->activate_next(talvex::Wake::All); });
    if (o != Outcome::Ok) return o;
    if (!found) return Outcome::NoCard;
    card_ = std::move(found);
    return Outcome::Ok;
}

Outcome Slot::power_up() {
    // Whichever card answers is the slot's card from now on: PC/SC takes its ATR as given, unless
    // it has not yet heard that the card it knows has gone.
    if (removal_held()) return Outcome::NoCard;
    const std::optional<Bytes> known = card_ ? std::optional(card_->uid) : std::nullopt;
    forget();
    std::optional<talvex::CardInfo> found;
    if (const Outcome o = guarded([&] {
            reader_->reset_field(field_off_ms);
            found = reader_->activate_next(talvex::Wake::All);
        });
        o != Outcome::Ok)
        return o;
    if (!found) {
        if (known) removed();
        return Outcome::NoCard;
    }
    if (known && *known != found->uid) {
        removed();
        return Outcome::NoCard;
    }
    const Outcome o = guarded([&] {
        // A card that offers both a Classic memory and ISO/IEC 14443-4 is taken in the protocol:
        // its ATR comes from its ATS, and APDUs go to it.
        if (found->kind().iso14443_4) {
            const talvex::Iso14443Card card(*reader_, *found, talvex::Selection::AlreadySelected);
            found->ats = card.ats();
            atr_ = iso14443_4_atr(found->ats);
        } else {
            atr_ = storage_card_atr(cardrules::identify(found->atqa, found->sak, found->uid.size()));
        }
        card_ = std::move(*found);
    });
    powered_ = o == Outcome::Ok;
    if (o == Outcome::NoCard)
        removed();
    else if (!powered_)
        forget();
    return o;
}

void Slot::power_down() {
    if (card_ && powered_) {
        // Best effort: a card that is already gone does not need telling.
        guarded([&] {
            if (in_protocol())
                talvex::Iso14443Card(*reader_, *card_, talvex::Selection::InProtocol).halt();
            else
                reader_->halt();
        });
    }
    authentication_.reset();
    atr_.clear();
    powered_ = false;
}

}  // namespace talvex_pcsc
