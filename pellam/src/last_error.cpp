#include "last_error.hpp"

#include <mutex>

namespace pellam {

namespace {
std::mutex g_mutex;
std::string g_reason;
}  // namespace

void set_last_error(std::string reason) {
    const std::lock_guard lock(g_mutex);
    g_reason = std::move(reason);
}

std::string last_error() {
    const std::lock_guard lock(g_mutex);
    return g_reason;
}

}  // namespace pellam
