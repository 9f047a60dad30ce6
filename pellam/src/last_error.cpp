#include "last_error.hpp"

#include <atomic>
#include <mutex>

#include "link.hpp"
#include "pellam.h"

namespace pellam {

namespace {
std::mutex g_mutex;
std::string g_reason;
// Beside the reason, so that the emulator driver, built into talvex-emulator too, can tell it.
std::atomic<int> g_open_failure{PELLAM_OPEN_OK};
}  // namespace

void note_open_started() noexcept { g_open_failure = PELLAM_OPEN_BAD_CONNECTION; }
void note_device_unreachable() noexcept { g_open_failure = PELLAM_OPEN_UNREACHABLE; }
void note_open_succeeded() noexcept { g_open_failure = PELLAM_OPEN_OK; }
int open_failure() noexcept { return g_open_failure; }

void set_last_error(std::string reason) {
    const std::lock_guard lock(g_mutex);
    g_reason = std::move(reason);
}

std::string last_error() {
    const std::lock_guard lock(g_mutex);
    return g_reason;
}

}  // namespace pellam
