// What the link library has to say beyond its results: why a link did not open, a change that
// could not be kept. A library inside someone else's program keeps quiet unless asked, so every
// message goes through here and is dropped unless PELLAM_LOG or the program (pellam_set_log)
// asks for its level. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pellam.h"

namespace pellam {

enum class LogLevel : std::int32_t { off = 0, error = 1, warning = 2, info = 3, debug = 4 };

using LogCallback = pellam_log_callback;

// Passes the message on at this level: to the program's callback, else to stderr as
// "pellam: MESSAGE", when the level set (by the program, else PELLAM_LOG) takes it.
void log(LogLevel level, const std::string& message);
// Whether a message of this level would go anywhere: spares building one that would not.
bool log_wanted(LogLevel level);

// The program's choice, which wins over PELLAM_LOG; nothing (the default) leaves it to the
// environment.
void set_log(std::optional<LogLevel> level, LogCallback callback, void* context);

// A level as PELLAM_LOG writes it: off, error, warning, info, debug (any case), or 0 to 4.
std::optional<LogLevel> parse_log_level(std::string_view text);

}  // namespace pellam
