// Key dictionaries as users keep them: one key a line, comments, anything a text editor leaves.
// A refusal names the file and line and never repeats the line: it may be a key with a typo.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "keys.hpp"

namespace {

void check(bool holds, const char* what) {
    if (!holds) fuzz::finding("keys_fuzzer", what);
}

// Four hex digits in a row: as much of a key as a message may never show.
bool holds_hex_run(std::string_view text) {
    std::size_t run = 0;
    for (const char c : text) {
        run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
        if (run >= 4) return true;
    }
    return false;
}

std::string hex_of(const talvex_tool::Key& key) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const auto b : key) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string name = "fuzzed.keys";
    try {
        const auto keys = talvex::KeyDictionary::parse(text, name);
        for (const auto& candidate : keys) {
            check(candidate.secret, "a key from a file not treated as secret");
            check(candidate.origin.rfind(name + " line ", 0) == 0, "a key whose origin is not its file and line");
            check(talvex_tool::shown_key(candidate).find(hex_of(candidate.key)) == std::string::npos,
                  "a key from a file shown in the clear");
        }
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        check(message.rfind(name + ":", 0) == 0, "a refusal that does not name the file");
        // "NAME:LINE: REASON": the line number is digits of its own.
        const auto reason = message.find(':', name.size() + 1);
        check(reason != std::string::npos && !holds_hex_run(message.substr(reason)),
              "a refusal that repeats what the line holds");
    }
    return 0;
}
