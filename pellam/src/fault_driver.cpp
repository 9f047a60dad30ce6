// The fault driver's entry in the driver table: the wrapped link is opened as any other, so
// that faults can be put in front of every driver, the emulator and real readers alike.
#include "fault_link.hpp"

namespace pellam {

std::unique_ptr<Link> open_fault_link(std::string_view text, std::string& error) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) {
        error = "the fault driver needs the link to wrap: fault:OPTIONS:CONNECTION";
        return nullptr;
    }
    const auto options = parse_fault_options(text.substr(0, colon), error);
    if (!options) return nullptr;
    auto inner = open_link(text.substr(colon + 1), error);
    if (!inner) {
        error = "the wrapped link: " + error;
        return nullptr;
    }
    return std::make_unique<FaultLink>(std::move(inner), *options);
}

}  // namespace pellam
