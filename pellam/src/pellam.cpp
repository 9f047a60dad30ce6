// The four link operations of the stand-in link library, and the backend seam for programs that
// bring their own link.
#include "pellam.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "link.hpp"
#include "trace_link.hpp"

namespace {

// The link library owns the one link to the reader; callers serialise their calls, as they do
// for TALVEX itself.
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

void report_refused(const std::string& connection, const std::string& error) {
    std::fprintf(stderr, "pellam: cannot open link '%s': %s\n", connection.c_str(), error.c_str());
    std::fprintf(stderr, "pellam: set PELLAM_LINK to one of:\n");
    for (const auto& driver : pellam::drivers())
        std::fprintf(stderr, "pellam:   %.*s\n", static_cast<int>(driver.usage.size()), driver.usage.data());
}

}  // namespace

extern "C" {

int32_t PELLAM_CALL link_init(void) {
    if (g_backend) return g_backend->init(g_backend->context);
    const std::string connection = take_connection();
    std::string error;
    const auto trace = pellam::trace_from_environment(error);
    auto link = trace ? pellam::open_link(connection, error) : nullptr;
    if (!link) {
        report_refused(connection, error);
        return -1;
    }
    if (trace->on) link = pellam::make_trace_link(std::move(link), trace->show_keys);
    g_link = std::move(link);
    return 0;
}

int32_t PELLAM_CALL link_reset(void) {
    if (g_backend) return g_backend->reset(g_backend->context);
    return g_link ? g_link->reset() : -1;
}

int32_t PELLAM_CALL link_write(const uint8_t* bytes, int32_t count, uint32_t timeout) {
    if (g_backend) return g_backend->write(g_backend->context, bytes, count, timeout);
    if (!g_link || !bytes || count < 0) return -1;
    return g_link->write({bytes, static_cast<std::size_t>(count)}, timeout);
}

int32_t PELLAM_CALL link_read(uint8_t* buffer, int32_t capacity, uint32_t timeout) {
    if (g_backend) return g_backend->read(g_backend->context, buffer, capacity, timeout);
    if (!g_link || !buffer || capacity < 0) return -1;
    return g_link->read({buffer, static_cast<std::size_t>(capacity)}, timeout);
}

void PELLAM_CALL pellam_install_backend(const pellam_backend* backend) { g_backend = backend; }

int32_t PELLAM_CALL pellam_set_connection(const char* connection) {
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
