#include "emulator/image.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <cardimage/image.hpp>
#include <cardrules/card_types.hpp>

#include "emulator/classic.hpp"
#include "emulator/desfire.hpp"
#include "emulator/page_card.hpp"
#include "emulator/shc1102.hpp"
#include "emulator/type4.hpp"

namespace emulator {

namespace {

// A page card takes its UID from its first pages. A file that holds the UID alone (read by
// anticollision, no page read) still gives those pages: the UID and its check bytes are known.
void add_uid_pages(cardimage::Image& image) {
    const bool unread = !image.known.empty() && !image.known[0];
    if (!unread) return;
    std::vector<std::uint8_t> head;
    if (image.family == cardimage::Family::Shc1102 && image.uid.size() == 4) {
        head = image.uid;
    } else if (image.family != cardimage::Family::Shc1102 && image.uid.size() == 7) {
        std::array<std::uint8_t, 7> uid{};
        std::copy(image.uid.begin(), image.uid.end(), uid.begin());
        head = page_card_header(uid);
        head.resize(9);  // UID and both check bytes; the internal and lock bytes stay unknown
    } else {
        throw std::invalid_argument("a page card image without its first pages needs the card's UID");
    }
    std::copy(head.begin(), head.end(), image.memory.begin());
    std::fill_n(image.known.begin(), head.size(), true);
}

// The card takes the image's memory and known flags; the rest of the image stays as it was.
std::shared_ptr<Card> card_of(cardimage::Image& image) {
    using cardimage::Family;
    if (cardimage::page_card_type(image.family) || image.family == Family::Shc1102) add_uid_pages(image);
    auto memory = std::move(image.memory);
    auto known = std::move(image.known);
    const auto& row = cardrules::row(image.family);
    switch (row.layout) {
        case cardrules::MemoryLayout::Classic:
            return std::make_shared<ClassicCard>(row.classic, image.uid, image.atqa, image.sak, std::move(memory),
                                                 std::move(known));
        case cardrules::MemoryLayout::Pages:
            return std::make_shared<PageCard>(PageLayout::of(image.family), image.atqa, image.sak, std::move(memory),
                                              std::move(known));
        case cardrules::MemoryLayout::Shc1102:
            return std::make_shared<Shc1102Card>(image.atqa, image.sak, std::move(memory), std::move(known));
        case cardrules::MemoryLayout::Files:
            if (image.family == Family::Desfire)
                return std::make_shared<DesfireCard>(image.uid, image.atqa, image.sak, std::move(memory),
                                                     std::move(known), image.ats, image.version);
            return std::make_shared<Type4Card>(image.uid, image.atqa, image.sak, std::move(memory), std::move(known),
                                               image.ats, image.family);
    }
    throw std::invalid_argument("unknown card family");
}

}  // namespace

std::shared_ptr<Card> make_card(const cardimage::Image& source) {
    // One copy of the image: the card takes its memory and flags, and keeps the rest.
    return make_card(cardimage::Image(source));
}

std::shared_ptr<Card> make_card(cardimage::Image&& image) {
    // A Classic card answers anticollision with its UID before anything else: one never read
    // cannot be guessed, as a guess would make another card.
    if (image.uid.empty() && !cardimage::page_card_type(image.family) && image.family != cardimage::Family::Shc1102) {
        throw std::invalid_argument(
            "the card's UID is not known: block 0 was never read and the file names no UID, "
            "so the card could not answer anticollision");
    }
    auto card = card_of(image);
    card->keep_image(std::move(image));
    return card;
}

}  // namespace emulator
