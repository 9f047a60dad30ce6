#include "secrets.hpp"

#include <cctype>
#include <cstring>
#include <string_view>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace talvex_tool {

namespace {

// The short options that take a value: in a group of short options ("-vk", "-qkKEY") the rest of
// the word after one of them is its value. Every other letter is a flag.
constexpr std::string_view short_key_option = "k";
constexpr std::string_view short_value_options = "on";

// Options that take one key each; -k and --key take every word up to the next option, as the
// parser gives a repeatable option.
bool takes_several(std::string_view name) noexcept { return name == "-k" || name == "--key"; }

bool hex_word(std::string_view word) noexcept {
    std::size_t digits = 0;
    for (const char c : word) {
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0)
            ++digits;
        else if (c != ' ' && c != ':' && c != '-')
            return false;
    }
    return digits >= 12;
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept {
    auto* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

void hold_secrets() noexcept {
#ifdef __linux__
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

bool holding_secrets() noexcept {
#ifdef __linux__
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
#else
    return false;
#endif
}

bool is_key_option(std::string_view name) noexcept {
    return name == "-k" || name == "--key" || name == "--new-key-a" || name == "--new-key-b" || name == "--shc-key";
}

bool could_hold_key(std::string_view text) noexcept {
    std::size_t run = 0;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            if (++run >= 6) return true;
        } else if (c != ' ' && c != ':' && c != '-') {
            run = 0;
        }
    }
    return false;
}

std::vector<KeyPlace> key_places(int argc, const char* const* argv) {
    std::vector<KeyPlace> places;
    auto values_after = [&](int& i, std::string_view option) {
        do {
            if (i + 1 >= argc || (argv[i + 1][0] == '-' && argv[i + 1][1] != '\0')) return;
            places.push_back({++i, 0});
        } while (takes_several(option));
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--") break;
        if (word.starts_with("--")) {
            const auto equals = word.find('=');
            const auto name = word.substr(0, equals);
            if (!is_key_option(name)) continue;
            if (equals != std::string_view::npos)
                places.push_back({i, equals + 1});
            else
                values_after(i, name);
        } else if (word.size() > 1 && word[0] == '-') {
            // A group of short options: flags, then perhaps one that takes the rest as its value.
            for (std::size_t at = 1; at < word.size(); ++at) {
                const char c = word[at];
                if (std::isalpha(static_cast<unsigned char>(c)) == 0 ||
                    short_value_options.find(c) != std::string_view::npos)
                    break;
                if (short_key_option.find(c) == std::string_view::npos) continue;
                if (at + 1 < word.size())
                    places.push_back({i, at + 1});
                else
                    values_after(i, "-k");
                break;
            }
        } else if (hex_word(word)) {
            // A key typed without its option, or a trailer's bytes for write: hex long enough
            // to hold a key.
            places.push_back({i, 0});
        }
    }
    return places;
}

void hide_key_arguments(int argc, char** argv) noexcept {
    try {
        for (const auto& place : key_places(argc, argv)) {
            char* word = argv[place.word];
            const std::size_t size = std::strlen(word);
            if (place.from < size) std::memset(word + place.from, 'x', size - place.from);
        }
    } catch (...) {
        // Out of memory this early: nothing is hidden, and the parse that follows fails too.
    }
}

}  // namespace talvex_tool
