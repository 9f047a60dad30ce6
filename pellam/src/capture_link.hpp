// A link that writes every frame it carries into a pcapng capture (LINKTYPE_USER0, dissected by
// capture/wireshark/talvex.lua), key bytes and their check byte masked as in the trace.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "link.hpp"

namespace pellam {

// PELLAM_CAPTURE_LINK=FILE.pcapng: the link's frames into FILE, whatever the driver. None and
// no error when unset; none with a sentence in error when FILE cannot be written.
std::optional<std::unique_ptr<Link>> capture_link_from_environment(std::unique_ptr<Link>& inner, std::string& error);

// PELLAM_CAPTURE=FILE: the frames on the air, which only the emulated reader knows; "" when unset.
std::string air_capture_from_environment();

}  // namespace pellam
