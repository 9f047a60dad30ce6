// The client library's exceptions as the slot's outcomes.
#pragma once

#include <talvex/errors.hpp>

#include "slot.hpp"

namespace talvex_pcsc {

// Runs `action`: a failed link is LinkFailed; any other failure means the card is not (or no
// longer) there to take the command, which PC/SC hears as no card.
template <class Action>
Outcome guarded(Action&& action) {
    try {
        action();
        return Outcome::Ok;
    } catch (const talvex::LinkError&) {
        return Outcome::LinkFailed;
    } catch (const talvex::Error&) {
        return Outcome::NoCard;
    }
}

}  // namespace talvex_pcsc
