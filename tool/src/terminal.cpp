#include "terminal.hpp"

#include <cstdlib>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace talvex_tool {

bool is_terminal(std::FILE* stream) noexcept {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

bool colour_wanted() noexcept { return std::getenv("NO_COLOR") == nullptr && is_terminal(stdout); }

void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

bool confirm(const std::string& question) {
    clear_progress_line();
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        std::fprintf(stderr, "\n");
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

namespace {

// The line on the terminal now, which any other text clears first.
Progress*& shown_line() {
    static Progress* line = nullptr;
    return line;
}

}  // namespace

void clear_progress_line() noexcept {
    if (auto* line = shown_line()) line->clear();
}

Progress::Progress(bool enabled) : enabled_(enabled && is_terminal(stderr)) {}

Progress::~Progress() { clear(); }

void Progress::show(std::string line) {
    if (!enabled_) return;
    // One line of a narrow terminal, so that the carriage return rewrites all of it.
    constexpr std::size_t widest = 79;
    if (line.size() > widest) line = line.substr(0, widest - 3) + "...";
    if (shown_line() && shown_line() != this) shown_line()->clear();
    std::fprintf(stderr, "\r%s", line.c_str());
    if (line.size() < shown_) std::fprintf(stderr, "%*s", static_cast<int>(shown_ - line.size()), "");
    std::fflush(stderr);
    shown_ = line.size();
    shown_line() = this;
}

void Progress::clear() noexcept {
    if (shown_line() == this) shown_line() = nullptr;
    if (!enabled_ || shown_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
    std::fflush(stderr);
    shown_ = 0;
}

}  // namespace talvex_tool
