// The reason of the last failure the link library knows of, for pellam_last_error: a link that
// could not be opened, a change the emulated reader could not store. Safe from any thread.
#pragma once

#include <string>

namespace pellam {

void set_last_error(std::string reason);
std::string last_error();

}  // namespace pellam
