// talvex: the command-line tool over the library's public exports.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "commands.hpp"
#include "context.hpp"
#include "errors.hpp"
#include "terminal.hpp"

using namespace talvex_tool;

int main(int argc, char** argv) {
    Context ctx;
    CLI::App app{"talvex: read, dump, restore and talk to contactless cards through the TALVEX reader"};
    app.name("talvex");
    app.fallthrough();  // common options are taken after the command too
    app.require_subcommand(1);
    app.add_option("--device", ctx.device, "the link library's connection string (as PELLAM_LINK takes it; wins over it)")
        ->type_name("CONNSTRING");
    app.add_flag("--trace", ctx.trace, "print every frame on the link to stderr (keys masked)");
    app.add_flag("--timing", ctx.timing,
                 "at the end, print on stderr the exchanges and the time the session would take on a real reader, "
                 "by kind of command (the emulated reader's timing model)");
    app.add_flag("--json", ctx.json, "machine-readable output on stdout");
    app.add_flag("-v,--verbose", ctx.verbose, "more words on stderr");
    app.add_flag("-q,--quiet", ctx.quiet, "only errors on stderr; no output unless --json");
    const std::string exit_codes =
        "Exit codes: 0 success, 1 the card or reader refused, 2 wrong usage, 3 no card, 4 link failure.";

    Run run;
    add_reader_commands(app, ctx, run);
    add_image_commands(app, ctx, run);
    add_block_commands(app, ctx, run);

    // A command's help is often the only one read: it names the options it shares with every
    // other command, which the parser lists only in the top-level help.
    const std::string common = "Common options, before or after the command: --device CONNSTRING, --trace, --timing, --json, -v, -q\n"
                               "(see 'talvex --help').\n" + exit_codes;
    auto add_common = [&](auto& self, CLI::App* command) -> void {
        command->footer(command->get_footer() + "\n\n" + common);
        for (auto* sub : command->get_subcommands([](CLI::App*) { return true; })) self(self, sub);
    };
    for (auto* command : app.get_subcommands([](CLI::App*) { return true; })) add_common(add_common, command);
    app.footer(exit_codes + "\nRun 'talvex COMMAND --help' for a command's options and an example.\n\n"
               "Examples:\n  talvex scan\n  talvex dump --keys my.keys -o card.nfc\n  talvex ndef --uid 045E219A336180");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        if (code == 0) return exit_ok;
        // A script that asked for JSON reads stdout even when the command line was wrong; the
        // parser may have stopped before it reached --json, so the words are looked for.
        if (std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--json") == 0; }))
            fmt::print("{}\n", Json{{"error", {{"message", e.what()}, {"exit_code", int{exit_usage}}}}}.dump(2));
        return exit_usage;
    }
    ctx.colour = colour_wanted() && !ctx.json;
    int code = exit_ok;
    std::string error;
    try {
        if (run) run();
    } catch (const ToolError& e) {
        code = e.exit_code();
        error = e.what();
    } catch (const std::exception& e) {
        code = exit_refused;
        error = e.what();
    }
    if (!error.empty()) {
        fmt::print(stderr, "talvex: {}\n", error);
        if (ctx.json) {
            if (!ctx.out.is_object()) ctx.out = Json::object();
            ctx.out["error"] = Json{{"message", error}, {"exit_code", code}};
        }
    }
    if (ctx.json && !ctx.out.is_null()) fmt::print("{}\n", ctx.out.dump(2));
    return code;
}
