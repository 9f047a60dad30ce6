// Exit codes, and the one place where the reader's status codes become sentences.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <talvex/errors.hpp>
#include <talvex/keys.hpp>

namespace talvex_tool {

using talvex::key_name;
using talvex::KeyType;

enum ExitCode : int {
    exit_ok = 0,
    exit_refused = 1,  // the card or the reader refused
    exit_usage = 2,    // wrong usage, or input the tool will not act on
    exit_no_card = 3,
    exit_link = 4,
    exit_output = 5,  // what the tool printed could not be written (a full disk, /dev/full)
};

class ToolError : public std::runtime_error {
  public:
    ToolError(int exit_code, const std::string& message) : std::runtime_error(message), exit_code_(exit_code) {}
    int exit_code() const noexcept { return exit_code_; }

    // What lies under the message, for scripts: the reader's status, the link library's reason.
    std::optional<std::uint8_t> status;
    std::string reason;

  private:
    int exit_code_;
};

[[noreturn]] inline void usage_error(const std::string& message) { throw ToolError(exit_usage, message); }

// What the tool asked of the reader, so that a refusal can say what was refused.
struct Action {
    enum Verb { Other, Authenticate, Read, Write, Increment, Decrement, Restore, Transfer };
    Verb verb = Other;
    std::string what;   // for Other: "anticollision", "RATS", "reading the EEPROM"
    bool page = false;  // the unit is a page, not a block
    int index = -1;     // block or page
    int sector = -1;
    std::optional<KeyType> key;

    Action() = default;
    explicit Action(std::string text) : what(std::move(text)) {}
    static Action on_block(Verb verb, std::size_t block, std::size_t sector, std::optional<KeyType> key = {});
    static Action on_sector(Verb verb, std::size_t sector, std::optional<KeyType> key);
    static Action on_page(Verb verb, std::size_t page);
};

// The status of a result byte as words: the reader's code or the library's 0xFF.
std::string explain(std::uint8_t status, const Action& action);
int exit_code_for(std::uint8_t status) noexcept;

// Throws the ToolError for a status, with the link library's reason for it when it gave one.
[[noreturn]] void fail(std::uint8_t status, const Action& action);
// Remembers the link library's current reason, so that only a newer one is taken for a failure.
void settle_link_reason();
inline void check(std::uint8_t status, const Action& action) {
    if (status != 0) fail(status, action);
}
// The action is named only when it failed: a string per exchange would cost a dump dearly.
inline void check(std::uint8_t status, const char* what) {
    if (status != 0) fail(status, Action(what));
}

// A failure of the client library as the tool tells it: one the reader reported in the words of
// `action`, and one found before anything was sent as the client library words it.
[[noreturn]] void fail(const talvex::Error& error, const Action& action);

}  // namespace talvex_tool
