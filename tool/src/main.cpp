// talvex: the command-line tool over the library's public exports.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <talvex.h>
#include <CLI/CLI.hpp>
#include <talvex/link.hpp>

#include "command_line.hpp"
#include "commands.hpp"
#include "context.hpp"
#include "errors.hpp"
#include "link_library.hpp"
#include "log.hpp"
#include "manpage.hpp"
#include "reader.hpp"
#include "secrets.hpp"
#include "terminal.hpp"

using namespace talvex_tool;

namespace {

// Every group of commands, in the order the help lists them, with the commands it registers, so
// that a command line naming one builds only the groups that add to it: the whole table costs
// more than most commands, and --help, completion and the manual page, which show it all, still
// get all of it. A new file of commands adds its line here.
using Registration = void (*)(CLI::App&, Context&, Run&);
struct Group {
    Registration add;
    std::vector<std::string_view> commands;
};
const Group command_groups[] = {
    {add_reader_commands, {"info", "scan", "apdu", "ndef", "eeprom", "beep", "led"}},
    {add_image_commands, {"dump", "restore"}},
    {add_block_commands, {"read", "write", "value", "keys"}},
    {add_key_list_commands, {"keys"}},  // keys merge, beside the block group's keys change
    {add_convert_command, {"convert"}},
    {add_diff_commands, {"diff", "merge"}},
    {add_access_command, {"access"}},
    {add_trace_commands, {"trace"}},
    {add_tool_commands, {"completion"}},
#ifdef TALVEX_WITH_UI
    {add_ui_command, {"ui"}},
#endif
};

// The groups a command line needs: those that add to its command, none for one without a command
// (--version), every group when it asks for help or the manual page or names no known command.
std::vector<Registration> groups_for(int argc, char** argv) {
    std::vector<Registration> all;
    for (const auto& g : command_groups) all.push_back(g.add);
    std::optional<std::string> command;
    for (int i = 1; i < argc && !command; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h" || word == "--generate-man" || word == "--help-all") return all;
        if (word == "--device" || word == "--capture" || word == "--capture-link")
            ++i;  // its value, never a command
        else if (!word.empty() && word.front() != '-')
            command = std::string(word);
    }
    if (!command) return {};
    // Completion scripts are made from the whole table.
    if (*command == "completion") return all;
    std::vector<Registration> needed;
    for (const auto& g : command_groups)
        if (std::find(g.commands.begin(), g.commands.end(), *command) != g.commands.end()) needed.push_back(g.add);
    return needed.empty() ? all : needed;
}

const std::string exit_codes =
    "Exit codes: 0 success, 1 the card or reader refused, 2 wrong usage, 3 no card, 4 link failure,\n"
    "5 the output could not be written.";
// A command's help is often the only one read: it names the options it shares with every other
// command, which the parser lists only in the top-level help.
const std::string common_footer =
    "Common options, before or after the command: --device CONNSTRING, --trace, --timing, --json, -v, -q\n"
    "(see 'talvex --help').\n" +
    exit_codes;

void add_common_footer(CLI::App* command) {
    command->footer(command->get_footer() + "\n\n" + common_footer);
    for (auto* sub : command->get_subcommands([](CLI::App*) { return true; })) add_common_footer(sub);
}

Json version_json() {
    char library[8] = {};
    TALVEX_GetDllVer(library);
    const auto link = link_library();
    return Json{{"tool", TALVEX_TOOL_VERSION},
                {"library", library},
                {"link_library", link.version.empty() ? Json(nullptr) : Json(link.version)},
                {"link_library_file", link.file.empty() ? Json(nullptr) : Json(link.file)}};
}

// Text on stdout that never throws: what could not be written shows when the output is checked
// at the end (finish_output).
void put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

bool output_failed() { return std::ferror(stdout) != 0 || std::cout.fail(); }

// The output must have reached stdout: a full disk or /dev/full fails the run, even where the
// command itself succeeded (a restore that wrote the card), so that no script takes missing
// output for an answer. The flush and a close of a copy of the descriptor report what the file
// system reports only then (a network file system's write-back).
int finish_output(int code, bool reported) {
    errno = 0;
    std::cout.flush();  // flushes stdout too, as the two are kept in step
    bool failed = std::fflush(stdout) != 0;
    int error = errno;
    failed = output_failed() || failed;
    const int copy = ::dup(::fileno(stdout));
    if (copy >= 0 && ::close(copy) != 0) {
        failed = true;
        if (error == 0) error = errno;
    }
    if (!failed) return code;
    if (!reported)
        std::fprintf(stderr, "talvex: cannot write the output%s%s%s\n", error ? ": " : "",
                     error ? std::strerror(error) : "", code == exit_ok ? " (the command itself succeeded)" : "");
    return code == exit_ok ? exit_output : code;
}

void print_version(const Context& ctx) {
    const Json v = version_json();
    if (ctx.json) {
        put(printed(document("version", v)) + "\n");
        return;
    }
    fmt::print("talvex {}\nlibrary {}\nlink library {}{}\n", v["tool"].get<std::string>(),
               v["library"].get<std::string>(),
               v["link_library"].is_null() ? "(gives no version)" : v["link_library"].get<std::string>(),
               v["link_library_file"].is_null() ? "" : " (" + v["link_library_file"].get<std::string>() + ")");
}

bool asked_for_json(int argc, char** argv) {
    return std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--json") == 0; });
}

std::string command_name(const CLI::App& app) {
    std::string name;
    for (const CLI::App* at = &app; at;) {
        const auto chosen = at->get_subcommands();
        if (chosen.empty()) break;
        name += (name.empty() ? "" : " ") + chosen.front()->get_name();
        at = chosen.front();
    }
    return name;
}

Json error_json(const std::string& message, int code, const ToolError* error) {
    Json j{{"message", message}, {"exit_code", code}};
    if (error && error->status) j["status"] = fmt::format("{:02X}", *error->status);
    if (error && !error->reason.empty()) j["reason"] = error->reason;
    return j;
}

// The document of a command line that could not be used: the command as far as the words named
// one, null when they named none.
Json usage_document(const std::string& command, const std::string& message) {
    Json j = document("", Json::object());
    j["command"] = command.empty() ? Json(nullptr) : Json(command);
    j["error"] = error_json(message, exit_usage, nullptr);
    return j;
}

// The command line as given, for the parser, while the process's own copy loses its keys at
// once; wiped as the tool ends.
class Arguments {
  public:
    Arguments(int argc, char** argv) : words_(argv, argv + argc) {
        hide_key_arguments(argc, argv);
        for (const auto& w : words_) pointers_.push_back(w.c_str());
    }
    ~Arguments() {
        for (auto& w : words_) wipe(w);
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    int count() const noexcept { return static_cast<int>(pointers_.size()); }
    const char* const* words() const noexcept { return pointers_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<const char*> pointers_;
};

}  // namespace

int run_tool(int argc, char** argv, bool& reported) {
    // The command line, key files and images may hold keys: no core file of this process, and no
    // other user attaching to it, from the start.
    hold_secrets();
    const Arguments arguments(argc, argv);
    Context ctx;
    CLI::App app{"read, dump, restore and talk to contactless cards through the TALVEX reader"};
    app.name("talvex");
    app.fallthrough();  // common options are taken after the command too
    app.require_subcommand(0, 1);
    app.add_option("--device", ctx.device,
                   "the link library's connection string (as PELLAM_LINK takes it; wins over it)")
        ->type_name("CONNSTRING");
    app.add_flag("--trace", ctx.trace, "print every frame on the link to stderr (keys masked)");
    app.add_option("--capture", ctx.capture,
                   "write the frames on the air into FILE: .pcapng (Wireshark) or .trace (proxmark3); the emulated "
                   "reader alone knows them")
        ->type_name("FILE");
    app.add_option("--capture-link", ctx.capture_link,
                   "write the frames between the host and the reader into FILE.pcapng (any reader; keys masked)")
        ->type_name("FILE");
    app.add_flag("--timing", ctx.timing,
                 "at the end, print on stderr the exchanges and the time the session would take on a real reader, "
                 "by kind of command (the emulated reader's timing model)");
    app.add_flag("--json", ctx.json,
                 "machine-readable output on stdout, as the schema talvex-output.schema.json describes it");
    app.add_flag("-v,--verbose", ctx.verbose,
                 "say on stderr what the tool does: each step and exchange (keys masked); -vv also traces the frames");
    app.add_flag("-q,--quiet", ctx.quiet, "only errors on stderr; no output unless --json");
    bool version = false, manual = false;
    app.add_flag("--version", version, "print the versions of the tool, the library and the link library");
    // Used by the build to make the manual page from this very table.
    app.add_flag("--generate-man", manual)->group("");

    Run run;
    for (const auto registration : groups_for(argc, argv)) registration(app, ctx, run);
    const std::string own_footer =
        exit_codes +
        "\nRun 'talvex COMMAND --help' for a command's options and an example.\n\n"
        "Examples:\n  talvex scan\n  talvex dump --keys my.keys -o card.nfc\n  talvex ndef --uid 045E219A336180";
    for (auto* command : app.get_subcommands([](CLI::App*) { return true; })) add_common_footer(command);
    app.footer(own_footer);
    ctx.app = &app;

    try {
        app.parse(arguments.count(), arguments.words());
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        const std::string message = safe_parse_message(e, arguments.count(), arguments.words(), app);
        fmt::print(stderr, "talvex: {}\nRun with --help for more information.\n", message);
        // A script that asked for JSON reads stdout even when the command line was wrong; the
        // parser may have stopped before it reached --json, so the words are looked for.
        if (asked_for_json(argc, argv)) put(printed(usage_document(command_name(app), message)) + "\n");
        wipe_key_results(app);
        return exit_usage;
    }
    wipe_key_results(app);
    log::enabled = ctx.verbose > 0;
    if (ctx.verbose > 1) ctx.trace = true;
    // The link library keeps quiet inside programs; -v asks it for what it knows too.
    if (ctx.verbose > 0)
        talvex::link::set_log(ctx.verbose > 1 ? talvex::link::LogLevel::debug : talvex::link::LogLevel::info);
    if (manual) {
        put(manpage::render(manual_page(app, TALVEX_TOOL_VERSION, common_footer)));
        return exit_ok;
    }
    if (version) {
        print_version(ctx);
        return exit_ok;
    }
    if (!run) {
        fmt::print(stderr, "talvex: a command is required\nRun with --help for the list of commands.\n");
        if (ctx.json) put(printed(usage_document("", "a command is required")) + "\n");
        return exit_usage;
    }
    log::step([&] {
        return fmt::format("{}: core dumps {}", command_name(app),
                           holding_secrets() ? "off, as keys may be held" : "on");
    });
    ctx.colour = colour_wanted() && !ctx.json;
    // -v tells every step on stderr already.
    want_progress(!ctx.json && !ctx.quiet && ctx.verbose == 0);
    int code = exit_ok;
    std::string message;
    std::optional<ToolError> failure;
    try {
        const JobProgress progress(command_name(app));
        run();
        code = ctx.answer;
    } catch (const ToolError& e) {
        code = e.exit_code();
        message = e.what();
        failure = e;
    } catch (const std::exception& e) {
        // A print of the command's that failed stopped it: the output, not the card, is at fault.
        reported = output_failed();
        code = reported ? exit_output : exit_refused;
        message = reported ? std::string("cannot write the output: ") + e.what() : e.what();
    }
    ctx.wipe_keys();
    if (!message.empty()) {
        fmt::print(stderr, "talvex: {}\n", message);
        if (ctx.json) {
            if (!ctx.out.is_object()) ctx.out = Json::object();
            ctx.out["error"] = error_json(message, code, failure ? &*failure : nullptr);
        }
    }
    if (ctx.json && !ctx.out.is_null()) put(printed(document(command_name(app), ctx.out)) + "\n");
    return code;
}

int main(int argc, char** argv) {
#ifdef SIGXFSZ
    // A file-size limit (ulimit -f) makes a write fail, as a full disk does, instead of ending the
    // tool before it could clean up or say what happened.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    bool reported = false;
    int code = exit_ok;
    try {
        code = run_tool(argc, argv, reported);
    } catch (const std::exception& e) {
        // The command's own failures are caught inside; what comes this far is a print that failed.
        reported = output_failed();
        code = reported ? exit_output : exit_refused;
        std::fprintf(stderr, "talvex: %s%s\n", reported ? "cannot write the output: " : "", e.what());
    }
    return finish_output(code, reported);
}
