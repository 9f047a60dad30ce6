// A link library of the test's own making, built to take the place of libpellam.so without
// anything being rebuilt. It exports the four operations and nothing else, answers from a
// script file and writes down every call in a log file, so that the program on the other side
// of libtalvex can tell what the library really sent and that this library is the one loaded.
//
// REPLACEMENT_LINK_SCRIPT names the script, read afresh by every link_init; one command a line:
//   init R | reset R        what link_init / link_reset return (0 unless told)
//   write R                 the result of the next write not yet answered (0 once none is left)
//   read R [B B ...]        the next read stores the hex bytes B (cut to its capacity) and
//                           returns R; a read with nothing left to answer returns -1
// REPLACEMENT_LINK_LOG names the log, to which every call adds one line:
//   init | reset | write COUNT TIMEOUT B B ... | read CAPACITY TIMEOUT
#define PELLAM_BUILDING
#include "pellam.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxSteps = 32;
constexpr int kMaxBytes = 256;

struct ReadStep {
    int32_t result;
    int count;
    uint8_t bytes[kMaxBytes];
};

struct Script {
    int32_t init_result = 0;
    int32_t reset_result = 0;
    int32_t writes[kMaxSteps];
    int write_count = 0, write_next = 0;
    ReadStep reads[kMaxSteps];
    int read_count = 0, read_next = 0;
};

Script g_script;

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

void log_line(const char* format, ...) {
    const char* path = std::getenv("REPLACEMENT_LINK_LOG");
    if (!path) return;
    std::FILE* log = std::fopen(path, "a");
    if (!log) return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(log, format, arguments);
    va_end(arguments);
    std::fclose(log);
}

void log_bytes(const char* head, const uint8_t* bytes, int32_t count) {
    char line[16 + 3 * kMaxBytes + 64];
    int used = std::snprintf(line, sizeof line, "%s", head);
    for (int32_t i = 0; i < count && i < kMaxBytes; ++i)
        used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), " %02X", bytes[i]);
    log_line("%s\n", line);
}

void load_script() {
    g_script = Script{};
    const char* path = std::getenv("REPLACEMENT_LINK_SCRIPT");
    std::FILE* file = path ? std::fopen(path, "r") : nullptr;
    if (!file) return;
    char line[1024];
    while (std::fgets(line, sizeof line, file)) {
        char* cursor = line;
        char word[16] = {};
        int consumed = 0;
        if (std::sscanf(cursor, "%15s %n", word, &consumed) != 1) continue;
        cursor += consumed;
        char* end = nullptr;
        const auto result = static_cast<int32_t>(std::strtol(cursor, &end, 0));
        if (end == cursor) continue;
        cursor = end;
        if (!std::strcmp(word, "init")) {
            g_script.init_result = result;
        } else if (!std::strcmp(word, "reset")) {
            g_script.reset_result = result;
        } else if (!std::strcmp(word, "write") && g_script.write_count < kMaxSteps) {
            g_script.writes[g_script.write_count++] = result;
        } else if (!std::strcmp(word, "read") && g_script.read_count < kMaxSteps) {
            ReadStep& step = g_script.reads[g_script.read_count++];
            step.result = result;
            step.count = 0;
            for (;;) {
                const unsigned long byte = std::strtoul(cursor, &end, 16);
                if (end == cursor || step.count == kMaxBytes) break;
                step.bytes[step.count++] = static_cast<uint8_t>(byte);
                cursor = end;
            }
        }
    }
    std::fclose(file);
}

}  // namespace

extern "C" {

PELLAM_API int32_t PELLAM_CALL link_init(void) {
    load_script();
    log_line("init\n");
    return g_script.init_result;
}

PELLAM_API int32_t PELLAM_CALL link_reset(void) {
    log_line("reset\n");
    return g_script.reset_result;
}

PELLAM_API int32_t PELLAM_CALL link_write(const uint8_t* bytes, int32_t count, uint32_t timeout) {
    char head[48];
    std::snprintf(head, sizeof head, "write %d %u", static_cast<int>(count), static_cast<unsigned>(timeout));
    log_bytes(head, bytes, count);
    if (g_script.write_next == g_script.write_count) return 0;
    return g_script.writes[g_script.write_next++];
}

PELLAM_API int32_t PELLAM_CALL link_read(uint8_t* buffer, int32_t capacity, uint32_t timeout) {
    log_line("read %d %u\n", static_cast<int>(capacity), static_cast<unsigned>(timeout));
    if (g_script.read_next == g_script.read_count) return -1;
    const ReadStep& step = g_script.reads[g_script.read_next++];
    // Only what the step holds is stored: whatever else is in the buffer stays as the caller left it.
    const int stored = capacity < step.count ? (capacity > 0 ? capacity : 0) : step.count;
    if (stored > 0) std::memcpy(buffer, step.bytes, static_cast<std::size_t>(stored));
    return step.result;
}

}  // extern "C"
