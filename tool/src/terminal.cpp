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
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        std::fprintf(stderr, "\n");
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

Progress::Progress(bool enabled) : enabled_(enabled && is_terminal(stderr)) {}

Progress::~Progress() { clear(); }

void Progress::show(const std::string& line) {
    if (!enabled_) return;
    std::fprintf(stderr, "\r%s", line.c_str());
    if (line.size() < shown_) std::fprintf(stderr, "%*s", static_cast<int>(shown_ - line.size()), "");
    std::fflush(stderr);
    shown_ = line.size();
}

void Progress::clear() {
    if (!enabled_ || shown_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
    std::fflush(stderr);
    shown_ = 0;
}

}  // namespace talvex_tool
