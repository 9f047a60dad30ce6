// What differs between a terminal and a pipe, and between POSIX and Windows: whether a stream is
// a terminal, colour, setting the environment, asking a question, the progress line.
#pragma once

#include <cstdio>
#include <string>

namespace talvex_tool {

bool is_terminal(std::FILE* stream) noexcept;

// Colour on stdout: only on a terminal, and never with NO_COLOR set (to anything).
bool colour_wanted() noexcept;

// Sets an environment variable for this process (and the libraries it loads).
void set_environment(const char* name, const std::string& value);

// Clears the progress line shown now, if any, so that other text starts on a clean line; the
// progress shows again at its next step.
void clear_progress_line() noexcept;

// Asks a yes/no question on stderr and reads the answer from stdin; false on anything but yes,
// end of input included.
bool confirm(const std::string& question);

// A progress line on stderr that rewrites itself; nothing at all when stderr is not a terminal.
class Progress {
  public:
    explicit Progress(bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    bool enabled() const noexcept { return enabled_; }
    void show(std::string line);
    void clear() noexcept;

  private:
    bool enabled_;
    std::size_t shown_ = 0;
};

}  // namespace talvex_tool
