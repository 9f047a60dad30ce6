// What a program may ask of the link library about itself: its version, and how the last link
// that failed to open failed.
#include <atomic>

#include "link.hpp"
#include "pellam.h"

namespace pellam {

namespace {
std::atomic<int> g_open_failure{PELLAM_OPEN_OK};
}  // namespace

void note_open_started() noexcept { g_open_failure = PELLAM_OPEN_BAD_CONNECTION; }
void note_device_unreachable() noexcept { g_open_failure = PELLAM_OPEN_UNREACHABLE; }
void note_open_succeeded() noexcept { g_open_failure = PELLAM_OPEN_OK; }
int open_failure() noexcept { return g_open_failure; }

}  // namespace pellam

extern "C" {

const char* PELLAM_CALL pellam_version(void) { return PELLAM_VERSION; }

int32_t PELLAM_CALL pellam_open_failure(void) { return pellam::open_failure(); }

}  // extern "C"
