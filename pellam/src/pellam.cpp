// The four link operations of the stand-in link library, the backend seam for programs that
// bring their own link, and the reason of the last failure.
#include "pellam.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "capture_link.hpp"
#include "last_error.hpp"
#include "link.hpp"
#include "log.hpp"
#include "trace_link.hpp"

namespace {

// A lock that costs two atomic operations when no other thread holds it, as nearly always: every
// exchange takes it twice (its write, then its read), and a pthread mutex's calls cost more than
// the emulated reader takes to answer. A thread that finds it held sleeps until it is let go.
// The three states are the classic futex lock's: free, held, and held with sleepers to wake.
class LinkLock {
  public:
    void lock() noexcept {
        int expected = free_;
        if (state_.compare_exchange_strong(expected, held_, std::memory_order_acquire)) return;
        // Marked as having sleepers before this thread becomes one, so that unlock wakes it.
        while (state_.exchange(contended_, std::memory_order_acquire) != free_)
            state_.wait(contended_, std::memory_order_relaxed);
    }
    void unlock() noexcept {
        if (state_.exchange(free_, std::memory_order_release) == contended_) state_.notify_one();
    }

  private:
    static constexpr int free_ = 0, held_ = 1, contended_ = 2;
    std::atomic<int> state_{free_};
};

// The link library owns the one link to the reader. Every operation holds this lock for its whole
// length, so that threads calling at once take turns instead of tearing the link (or the emulated
// reader behind it) apart. Turns are per operation: a caller that needs its write and the read of
// its reply to follow each other still serialises its own exchanges.
LinkLock g_lock;
std::unique_ptr<pellam::Link> g_link;
const pellam_backend* g_backend = nullptr;
// Set by pellam_set_connection, taken by the next link_init.
std::optional<std::string> g_next_connection;

// The connection string this link_init uses: the one the program set, else PELLAM_LINK, else
// the default.
std::string take_connection() {
    if (g_next_connection) {
        std::string chosen = std::move(*g_next_connection);
        g_next_connection.reset();
        return chosen;
    }
    const char* configured = std::getenv("PELLAM_LINK");
    return configured && *configured ? configured : std::string(pellam::default_connection());
}

// The reason is kept for pellam_last_error whatever the log level; the list of drivers is for
// a person who asked to hear more.
void report_refused(const std::string& connection, const std::string& error) {
    const std::string reason = "cannot open link '" + connection + "': " + error;
    pellam::set_last_error(reason);
    pellam::log(pellam::LogLevel::error, reason);
    // The list helps with a wrong string, not with a device that is there but busy or gone.
    if (pellam::open_failure() != PELLAM_OPEN_BAD_CONNECTION || !pellam::log_wanted(pellam::LogLevel::info)) return;
    pellam::log(pellam::LogLevel::info, "set PELLAM_LINK to one of:");
    for (const auto& driver : pellam::drivers()) pellam::log(pellam::LogLevel::info, "  " + std::string(driver.usage));
}

}  // namespace

extern "C" {

int32_t PELLAM_CALL link_init(void) {
    const std::lock_guard lock(g_lock);
    if (g_backend) return g_backend->init(g_backend->context);
    // The old link goes first: what it holds (an rw image's lock, a serial port) must be free
    // for the new one, which may well open the same.
    g_link.reset();
    pellam::set_last_error({});
    const std::string connection = take_connection();
    std::string error;
    const auto trace = pellam::trace_from_environment(error);
    auto link = trace ? pellam::open_link(connection, error) : nullptr;
    if (!link) {
        report_refused(connection, error);
        return -1;
    }
    if (!pellam::air_capture_from_environment().empty() && connection.rfind("emulator", 0) != 0) {
        report_refused(connection, "PELLAM_CAPTURE: the frames on the air are known to the emulated reader alone");
        return -1;
    }
    if (auto captured = pellam::capture_link_from_environment(link, error)) {
        if (!*captured) {
            report_refused(connection, error);
            return -1;
        }
        link = std::move(*captured);
    }
    if (trace->on) link = pellam::make_trace_link(std::move(link), trace->show_keys);
    g_link = std::move(link);
    pellam::log(pellam::LogLevel::info, "opened link '" + connection + "'");
    return 0;
}

int32_t PELLAM_CALL link_reset(void) {
    const std::lock_guard lock(g_lock);
    if (g_backend) return g_backend->reset(g_backend->context);
    if (!g_link) {
        pellam::set_last_error("the link is not open: link_init has not succeeded");
        return -1;
    }
    return g_link->reset();
}

int32_t PELLAM_CALL link_write(const uint8_t* bytes, int32_t count, uint32_t timeout) {
    const std::lock_guard lock(g_lock);
    if (g_backend) return g_backend->write(g_backend->context, bytes, count, timeout);
    if (!g_link || !bytes || count < 0) return -1;
    return g_link->write({bytes, static_cast<std::size_t>(count)}, timeout);
}

int32_t PELLAM_CALL link_read(uint8_t* buffer, int32_t capacity, uint32_t timeout) {
    const std::lock_guard lock(g_lock);
    if (g_backend) return g_backend->read(g_backend->context, buffer, capacity, timeout);
    if (!g_link || !buffer || capacity < 0) return -1;
    return g_link->read({buffer, static_cast<std::size_t>(capacity)}, timeout);
}

void PELLAM_CALL pellam_install_backend(const pellam_backend* backend) {
    const std::lock_guard lock(g_lock);
    g_backend = backend;
}

int32_t PELLAM_CALL pellam_last_error(char* buffer, int32_t capacity) {
    const std::string text = pellam::last_error();
    if (buffer && capacity > 0) {
        const auto n = std::min(text.size(), static_cast<std::size_t>(capacity) - 1);
        std::copy_n(text.data(), n, buffer);
        buffer[n] = '\0';
    }
    return static_cast<int32_t>(text.size());
}

int32_t PELLAM_CALL pellam_set_log(int32_t level, pellam_log_callback callback, void* context) {
    if (level < PELLAM_LOG_ENVIRONMENT || level > PELLAM_LOG_DEBUG) return -1;
    if (level == PELLAM_LOG_ENVIRONMENT)
        pellam::set_log(std::nullopt, nullptr, nullptr);
    else
        pellam::set_log(static_cast<pellam::LogLevel>(level), callback, context);
    return 0;
}

int32_t PELLAM_CALL pellam_set_connection(const char* connection) {
    const std::lock_guard lock(g_lock);
    try {
        if (connection && *connection)
            g_next_connection = connection;
        else
            g_next_connection.reset();
        return 0;
    } catch (...) {  // nothing may leave a C function; the string could not be kept
        g_next_connection.reset();
        return -1;
    }
}

}  // extern "C"
