// completion: what the tool says about itself rather than about a card.
#include <fmt/format.h>

#include "command_line.hpp"
#include "commands.hpp"

namespace talvex_tool {

void add_tool_commands(CLI::App& app, Context& ctx, Run& run) {
    static std::string shell;
    auto* c = app.add_subcommand("completion", "print the shell completion script for bash, zsh or fish");
    with_choices(c->add_option("SHELL", shell, "bash, zsh or fish")->required(), {"bash", "zsh", "fish"});
    c->footer(
        "Made from the tool's own command table, so it offers exactly the commands and options of this version.\n\n"
        "Example:\n  source <(talvex completion bash)\n  talvex completion fish > "
        "~/.config/fish/completions/talvex.fish");
    c->callback([&] {
        run = [&] {
            ctx.out = nullptr;  // the script is the output, with or without --json
            fmt::print("{}", completion_script(*ctx.app, shell));
        };
    });
}

}  // namespace talvex_tool
