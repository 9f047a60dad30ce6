#include "log.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace pellam {

namespace {

std::mutex g_mutex;
std::optional<LogLevel> g_level;  // set by the program; wins over PELLAM_LOG
LogCallback g_callback = nullptr;
void* g_context = nullptr;

constexpr std::array<std::pair<std::string_view, LogLevel>, 5> level_names{{
    {"off", LogLevel::off},
    {"error", LogLevel::error},
    {"warning", LogLevel::warning},
    {"info", LogLevel::info},
    {"debug", LogLevel::debug},
}};

// Read each time, so that a program that sets the variable after loading the library is heard;
// a value that is not a level keeps the library quiet rather than guessing.
LogLevel environment_level() {
    const char* text = std::getenv("PELLAM_LOG");
    if (!text || !*text) return LogLevel::off;
    return parse_log_level(text).value_or(LogLevel::off);
}

LogLevel threshold_locked() { return g_level ? *g_level : environment_level(); }

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '4') return static_cast<LogLevel>(text[0] - '0');
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "warn") return LogLevel::warning;
    for (const auto& [name, level] : level_names)
        if (lower == name) return level;
    return std::nullopt;
}

bool log_wanted(LogLevel level) {
    const std::lock_guard lock(g_mutex);
    return level != LogLevel::off && level <= threshold_locked();
}

void log(LogLevel level, const std::string& message) {
    LogCallback callback = nullptr;
    void* context = nullptr;
    {
        const std::lock_guard lock(g_mutex);
        if (level == LogLevel::off || level > threshold_locked()) return;
        callback = g_callback;
        context = g_context;
    }
    // Outside the lock: a callback that logs through us again, or calls pellam_set_log, must
    // not deadlock.
    if (callback)
        callback(context, static_cast<std::int32_t>(level), message.c_str());
    else
        std::fprintf(stderr, "pellam: %s\n", message.c_str());
}

void set_log(std::optional<LogLevel> level, LogCallback callback, void* context) {
    const std::lock_guard lock(g_mutex);
    g_level = level;
    g_callback = callback;
    g_context = context;
}

}  // namespace pellam
