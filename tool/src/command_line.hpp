// What is made from the command table itself: shell completions, the manual page, and parse
// errors worded so that they never repeat a value (it may be a key).
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "manpage.hpp"

namespace talvex_tool {

// Registers a positional or option that takes one of a fixed set of words: checked by the
// parser and offered by the completions.
CLI::Option* with_choices(CLI::Option* option, std::vector<std::string> words);

// The completion script for "bash", "zsh" or "fish".
std::string completion_script(const CLI::App& app, const std::string& shell);

// The manual page of the whole tool; `common_footer` is the text every command's help ends with,
// told once in the page.
manpage::Page manual_page(const CLI::App& app, const std::string& version, const std::string& common_footer);

// A parse error as the user sees it: the parser's sentence with every value of the command line
// that is not an option name or a command replaced, so that a key given in the wrong place is
// not printed.
std::string safe_parse_message(const CLI::ParseError& error, int argc, const char* const* argv, const CLI::App& app);

// Wipes the parser's own copies of the values of the options that take a key, once they have been
// copied out: the parser keeps every value it was given for as long as it lives.
void wipe_key_results(const CLI::App& app);

}  // namespace talvex_tool
