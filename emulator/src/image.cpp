#include "emulator/image.hpp"

#include <algorithm>
#include <string>

#include <cardimage/image.hpp>

#include "emulator/classic.hpp"
#include "emulator/page_card.hpp"
#include "emulator/shc1102.hpp"
#include "emulator/type4.hpp"

namespace emulator {

std::shared_ptr<Card> make_card(const cardimage::Image& image) {
    using cardimage::Family;
    // An emulated card answers with every byte it holds: a guess for an unread byte (a key the
    // dump tool never found, say) would make it kinder or harsher than the real card.
    const auto unknown = std::find(image.known.begin(), image.known.end(), false);
    if (unknown != image.known.end()) {
        const auto at = static_cast<std::size_t>(unknown - image.known.begin());
        const std::size_t unit = image.is_classic() ? 16 : 4;
        throw std::invalid_argument(std::string(image.is_classic() ? "block " : "page ") + std::to_string(at / unit) +
                                    " holds bytes that were never read; the emulator needs the whole card");
    }
    switch (image.family) {
        case Family::ClassicMini:
            return std::make_shared<ClassicCard>(ClassicSize::Mini, image.uid, image.atqa, image.sak, image.memory);
        case Family::Classic1K:
            return std::make_shared<ClassicCard>(ClassicSize::K1, image.uid, image.atqa, image.sak, image.memory);
        case Family::Classic4K:
            return std::make_shared<ClassicCard>(ClassicSize::K4, image.uid, image.atqa, image.sak, image.memory);
        case Family::Classic2K:
            return std::make_shared<ClassicCard>(ClassicSize::K2, image.uid, image.atqa, image.sak, image.memory);
        case Family::Ultralight:
        case Family::UltralightEv1_11:
        case Family::UltralightEv1_21:
        case Family::UltralightC:
        case Family::Ntag203:
        case Family::Ntag210:
        case Family::Ntag212:
        case Family::Ntag213:
        case Family::Ntag215:
        case Family::Ntag216:
            return std::make_shared<PageCard>(PageLayout::of(image.family), image.atqa, image.sak, image.memory);
        case Family::Shc1102:
            return std::make_shared<Shc1102Card>(image.atqa, image.sak, image.memory);
        case Family::Iso14443_4:
            return std::make_shared<Type4Card>(image.uid, image.atqa, image.sak, image.memory);
    }
    throw std::invalid_argument("unknown card family");
}

}  // namespace emulator
