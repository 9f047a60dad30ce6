// What every command shares: the common options, the output (text or JSON), the keys to try.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hex.hpp"
#include "keys.hpp"
#include "terminal.hpp"

namespace CLI {
class App;
}

namespace talvex_tool {

using Json = nlohmann::ordered_json;

// The version of the JSON documents the tool prints; raised when a field changes meaning or
// goes away (fields may be added without it).
constexpr int json_schema_version = 2;

// A JSON document as printed: the schema version and the command first, then `body`.
Json document(const std::string& command, const Json& body);

// A document as printed: indented, or on one line for a stream of them. Text read from a card
// that is not UTF-8 (an NDEF type, a reader's name) comes out with U+FFFD in place of the bad
// bytes instead of stopping the output.
std::string printed(const Json& document, bool one_line = false);

// An ISO 8601 time in UTC with milliseconds: "2026-12-23T19:30:00.123Z".
std::string iso8601_now();

struct Context {
    // Common options.
    std::optional<std::string> device;
    bool trace = false;
    std::string capture, capture_link;  // --capture, --capture-link
    bool timing = false;
    bool json = false;
    bool quiet = false;
    int verbose = 0;
    std::string uid_text;
    std::vector<std::string> key_texts;      // --key, secret
    std::vector<std::string> key_files;      // --keys
    std::vector<std::string*> secret_texts;  // other options that hold a key, wiped with key_texts

    mutable std::optional<talvex::KeyDictionary> stdin_keys;  // --keys -, read once

    bool colour = false;
    // The exit code of a command that did its work and answers "no" (diff: the images differ);
    // a failure's own code wins over it.
    int answer = 0;
    Json out = Json::object();  // the --json document of the command; filled only with --json
    const CLI::App* app = nullptr;

    // Wipes the key texts of the command line once they are no longer needed.
    void wipe_keys();

    // Opens the link with --device and --trace applied.
    void open() const;
    std::optional<Bytes> uid() const;
    // The --key values, then the key files: each key once, where it was first given.
    talvex::KeyDictionary user_keys() const;
    // The user's keys, then the well-known defaults.
    talvex::KeyDictionary candidates() const;
    // Whether a key file comes from stdin (--keys -), which then answers no question.
    bool keys_on_stdin() const;

    // Whether text goes to stdout: not with --json or -q. Output built only to be printed is
    // built only then.
    bool printing() const noexcept { return !json && !quiet; }
    // Text on stdout, unless --json or -q.
    template <class... Args>
    void print(fmt::format_string<Args...> format, Args&&... args) const {
        if (!printing()) return;
        clear_progress_line();
        fmt::print(format, std::forward<Args>(args)...);
    }
    // Words on stderr for -v.
    template <class... Args>
    void detail(fmt::format_string<Args...> format, Args&&... args) const {
        if (verbose == 0) return;
        clear_progress_line();
        fmt::print(stderr, format, std::forward<Args>(args)...);
    }
    // A warning on stderr, unless -q.
    template <class... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) const {
        if (quiet) return;
        clear_progress_line();
        fmt::print(stderr, "talvex: {}\n", fmt::format(format, std::forward<Args>(args)...));
    }
    std::string bold(const std::string& text) const;
    std::string red(const std::string& text) const;
    std::string green(const std::string& text) const;
};

// Parses a number given on the command line: decimal, or hex with 0x.
long long parse_number(const std::string& text, const char* what, long long min, long long max);
Bytes parse_hex_argument(const std::string& text, const char* what);
// One byte as every byte of a card is written: hex, one or two digits, 0x before them or not.
std::uint8_t parse_byte(const std::string& text, const char* what);

// 16 (or 4) bytes a line: "  12  00 11 22 ... |ascii|".
std::string hex_line(std::span<const std::uint8_t> bytes);

}  // namespace talvex_tool
