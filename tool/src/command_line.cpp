// GCC 12 sees a null string inside CLI11's own splitting of option results once the parser's
// code is inlined here, a false report in library code; the rest of the warnings stay on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include "command_line.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "secrets.hpp"

namespace talvex_tool {

namespace {

std::map<const CLI::Option*, std::vector<std::string>>& choice_table() {
    static std::map<const CLI::Option*, std::vector<std::string>> table;
    return table;
}

const std::vector<std::string>* choices_of(const CLI::Option* option) {
    const auto& table = choice_table();
    const auto found = table.find(option);
    return found == table.end() ? nullptr : &found->second;
}

// One command of the table, with the words that lead to it ("talvex/keys/change").
struct Command {
    std::string path;
    std::string words;  // "talvex keys change"
    const CLI::App* app;
};

std::vector<const CLI::App*> children(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); });
}

void collect(const CLI::App& app, const std::string& path, const std::string& words, std::vector<Command>& out) {
    out.push_back({path, words, &app});
    for (const auto* sub : children(app))
        collect(*sub, path + "/" + sub->get_name(), words + " " + sub->get_name(), out);
}

std::vector<Command> commands_of(const CLI::App& app) {
    std::vector<Command> out;
    collect(app, app.get_name(), app.get_name(), out);
    return out;
}

std::vector<const CLI::Option*> visible_options(const CLI::App& app) {
    return app.get_options([](const CLI::Option* o) { return !o->get_group().empty(); });
}

std::vector<std::string> names_of(const CLI::Option* o) {
    std::vector<std::string> names;
    for (const auto& s : o->get_snames()) names.push_back("-" + s);
    for (const auto& l : o->get_lnames()) names.push_back("--" + l);
    return names;
}

bool takes_value(const CLI::Option* o) { return o->nonpositional() && o->get_items_expected_max() > 0; }
bool takes_file(const CLI::Option* o) { return o->get_type_name().starts_with("FILE"); }

// The options a command accepts: its own, and the common ones of the top level.
std::vector<const CLI::Option*> options_for(const Command& command, const CLI::App& root) {
    auto options = visible_options(*command.app);
    if (command.app != &root)
        for (const auto* o : visible_options(root))
            if (o->nonpositional()) options.push_back(o);
    return options;
}

// Every word a command offers at a fresh position: its subcommands, option names and the
// choices of its positionals.
struct Offer {
    std::string word, description;
};

std::vector<Offer> offers_for(const Command& command, const CLI::App& root) {
    std::vector<Offer> offers;
    for (const auto* sub : children(*command.app)) offers.push_back({sub->get_name(), sub->get_description()});
    for (const auto* o : options_for(command, root)) {
        if (!o->nonpositional()) {
            if (const auto* words = choices_of(o))
                for (const auto& w : *words) offers.push_back({w, o->get_description()});
            continue;
        }
        for (const auto& name : names_of(o)) offers.push_back({name, o->get_description()});
    }
    return offers;
}

std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string joined(const std::vector<std::string>& words, const char* separator = " ") {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : separator) + w;
    return out;
}

// The shell code that walks the words typed so far to the deepest command they name, into
// `path` ("talvex/keys/change").
std::string path_cases(const std::vector<Command>& commands) {
    std::vector<std::string> patterns;
    for (const auto& c : commands)
        if (c.path.find('/') != std::string::npos) patterns.push_back(c.path);
    return joined(patterns, "|");
}

// The shell "case" arms for an option that takes a value, one per option of every command, each
// made by `arm` from the pattern "PATH:NAME" (the top level's options are taken after any
// command too, so theirs match every path), the option's choices and whether it takes a file.
template <class Arm>
std::string value_cases(const std::vector<Command>& commands, const CLI::App& root, Arm&& arm) {
    std::string out;
    for (const auto& c : commands)
        for (const auto* o : visible_options(*c.app)) {
            if (!takes_value(o)) continue;
            std::vector<std::string> patterns;
            for (const auto& name : names_of(o))
                patterns.push_back((c.app == &root ? std::string("*") : c.path) + ":" + name);
            out += arm(joined(patterns, "|"), choices_of(o), takes_file(o));
        }
    return out;
}

std::string bash_script(const CLI::App& root) {
    const auto commands = commands_of(root);
    std::string out = fmt::format("# bash completion for {0}, made by '{0} completion bash' from its command table.\n",
                                  root.get_name());
    out += fmt::format("_{0}() {{\n", root.get_name());
    out += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
    out += fmt::format("    local path={} word i\n", root.get_name());
    out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n        word=${COMP_WORDS[i]}\n";
    out += fmt::format(
        "        case \"$path/$word\" in\n            {}) path=\"$path/$word\" ;;\n        esac\n    done\n",
        path_cases(commands));
    out += "    case \"$path:$prev\" in\n";
    out +=
        value_cases(commands, root, [](const std::string& pattern, const std::vector<std::string>* choices, bool file) {
            if (choices)
                return fmt::format("        {}) COMPREPLY=($(compgen -W {} -- \"$cur\")); return ;;\n", pattern,
                                   single_quoted(joined(*choices)));
            if (file) return fmt::format("        {}) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n", pattern);
            return fmt::format("        {}) return ;;\n", pattern);
        });
    out += "    esac\n    local words\n    case \"$path\" in\n";
    for (const auto& c : commands) {
        std::vector<std::string> words;
        for (const auto& offer : offers_for(c, root)) words.push_back(offer.word);
        out += fmt::format("        {}) words={} ;;\n", c.path, single_quoted(joined(words)));
    }
    out += "    esac\n    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\n";
    out += fmt::format("complete -F _{0} {0}\n", root.get_name());
    return out;
}

std::string zsh_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string zsh_script(const CLI::App& root) {
    const auto commands = commands_of(root);
    std::string out =
        fmt::format("#compdef {0}\n# zsh completion for {0}, made by '{0} completion zsh' from its command table.\n",
                    root.get_name());
    out += fmt::format("_{0}() {{\n", root.get_name());
    out += fmt::format("    local path={} word i\n    local -a entries\n", root.get_name());
    out += "    for ((i = 2; i < CURRENT; i++)); do\n        word=${words[i]}\n";
    out += fmt::format(
        "        case \"$path/$word\" in\n            {}) path=\"$path/$word\" ;;\n        esac\n    done\n",
        path_cases(commands));
    out += "    case \"$path:${words[CURRENT-1]}\" in\n";
    out +=
        value_cases(commands, root, [](const std::string& pattern, const std::vector<std::string>* choices, bool file) {
            if (choices) return fmt::format("        {}) compadd -- {}; return ;;\n", pattern, joined(*choices));
            if (file) return fmt::format("        {}) _files; return ;;\n", pattern);
            return fmt::format("        {}) return ;;\n", pattern);
        });
    out += "    esac\n    case \"$path\" in\n";
    for (const auto& c : commands) {
        std::vector<std::string> entries;
        for (const auto& offer : offers_for(c, root))
            entries.push_back(single_quoted(zsh_escaped(offer.word) + ":" + offer.description));
        out += fmt::format("        {}) entries=({}) ;;\n", c.path, joined(entries));
    }
    out += fmt::format("    esac\n    _describe -t commands {} entries\n}}\n", single_quoted(root.get_name()));
    out += fmt::format("_{0} \"$@\"\n", root.get_name());
    return out;
}

std::string fish_script(const CLI::App& root) {
    const auto commands = commands_of(root);
    const std::string name = root.get_name();
    std::string out =
        fmt::format("# fish completion for {0}, made by '{0} completion fish' from its command table.\n", name);
    out += fmt::format("function __{0}_path\n    set -l path {0}\n    for word in (commandline -opc)[2..-1]\n", name);
    std::vector<std::string> cases;
    for (const auto& c : commands)
        if (c.path.find('/') != std::string::npos) cases.push_back(c.path);
    out += fmt::format(
        "        switch \"$path/$word\"\n            case {}\n                set path \"$path/$word\"\n        end\n",
        joined(cases));
    out += "    end\n    echo $path\nend\n";
    out += fmt::format("complete -c {} -f\n", name);
    for (const auto& c : commands) {
        const std::string condition = fmt::format("-n 'test (__{}_path) = {}'", name, c.path);
        for (const auto* sub : children(*c.app))
            out += fmt::format("complete -c {} {} -a {} -d {}\n", name, condition, sub->get_name(),
                               single_quoted(sub->get_description()));
        for (const auto* o : visible_options(*c.app)) {
            const std::string where = c.app == &root ? std::string() : condition + " ";
            if (!o->nonpositional()) {
                if (const auto* words = choices_of(o))
                    out += fmt::format("complete -c {} {}-a {} -d {}\n", name, where, single_quoted(joined(*words)),
                                       single_quoted(o->get_description()));
                continue;
            }
            std::string flags;
            for (const auto& s : o->get_snames()) flags += " -s " + s;
            for (const auto& l : o->get_lnames()) flags += " -l " + l;
            if (takes_value(o)) {
                if (const auto* words = choices_of(o))
                    flags += " -x -a " + single_quoted(joined(*words));
                else if (takes_file(o))
                    flags += " -r -F";
                else
                    flags += " -x";
            }
            out += fmt::format("complete -c {} {}{} -d {}\n", name, where, flags.substr(1),
                               single_quoted(o->get_description()));
        }
    }
    return out;
}

// "--keys FILE", "-o, --output FILE", "BLOCK".
std::string option_term(const CLI::Option* o) {
    if (!o->nonpositional()) return o->get_name(true);
    std::string term = joined(names_of(o), ", ");
    if (takes_value(o)) {
        std::string type = o->get_type_name();
        if (const auto* words = choices_of(o))
            type = joined(*words, "|");
        else
            type = type.substr(0, type.find(':'));
        if (!type.empty()) term += " " + type;
    }
    return term;
}

std::string usage_line(const Command& c) {
    std::string line = c.words;
    const auto options = visible_options(*c.app);
    if (std::any_of(options.begin(), options.end(), [](const CLI::Option* o) { return o->nonpositional(); }))
        line += " [OPTIONS]";
    if (!children(*c.app).empty()) line += " COMMAND";
    for (const auto* o : options) {
        if (o->nonpositional()) continue;
        const std::string name = o->get_name(true);
        line += o->get_required() ? " " + name : " [" + name + "]";
        if (o->get_items_expected_max() > 1) line += "...";
    }
    return line;
}

// The number of edits (a letter added, dropped, changed, or two swapped) between two words.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The nearest of `candidates` to a mistyped word, when it is near enough to be what was meant.
std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    const auto bare = [](std::string_view w) { return w.substr(std::min(w.find_first_not_of('-'), w.size())); };
    for (const auto& candidate : candidates) {
        const std::size_t distance = edit_distance(word, candidate);
        const std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(2, bare(candidate).size() / 3));
        const bool prefix = bare(word).size() >= 2 && bare(candidate).starts_with(bare(word));
        // A single letter is as near to every other: no guess.
        if (bare(word).size() < 2 || bare(candidate).size() < 2) continue;
        if ((distance <= allowed || prefix) && (!best || distance < best_distance)) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

// The command the words chose before the parser stopped: "keys" for "talvex keys chnage".
const CLI::App& chosen_command(const CLI::App& app) {
    const CLI::App* at = &app;
    for (auto chosen = at->get_subcommands(); !chosen.empty(); chosen = at->get_subcommands()) at = chosen.front();
    return *at;
}

// "unknown command 'scna' (did you mean 'scan'?)" for the first word the parser could not place,
// when it is a command or option name mistyped; nothing for other errors.
std::optional<std::string> unknown_word_message(const CLI::ParseError& error, const CLI::App& app,
                                                const std::vector<std::string>& hidden) {
    // The parser names these errors after the command, not their kind.
    if (!dynamic_cast<const CLI::ExtrasError*>(&error) && !dynamic_cast<const CLI::RequiredError*>(&error))
        return std::nullopt;
    const auto rest = app.remaining(true);
    const auto secret = [&](const std::string& w) {
        return could_hold_key(w) || std::find(hidden.begin(), hidden.end(), w) != hidden.end();
    };
    // The first word the parser could not place, as typed.
    const auto first = std::find_if(rest.begin(), rest.end(), [](const std::string& w) { return !w.empty(); });
    if (first == rest.end()) return std::nullopt;
    const CLI::App& command = chosen_command(app);
    const auto subs = children(command);
    const bool option = first->size() > 1 && first->front() == '-';
    if (secret(*first)) {
        if (option || subs.empty() || !command.get_subcommands().empty()) return std::nullopt;
        std::vector<std::string> names;
        for (const auto* sub : subs) names.push_back(sub->get_name());
        return fmt::format("unknown command (a value, not repeated); the commands are {}", joined(names, ", "));
    }
    std::vector<std::string> candidates;
    std::string word, what;
    if (option) {
        word = first->substr(0, first->find('='));
        what = "unknown option";
        const auto add_names = [&](const CLI::Option* o) {
            for (const auto& name : names_of(o))
                if (name.starts_with("--") == word.starts_with("--")) candidates.push_back(name);
        };
        for (const auto* o : options_for(Command{"", "", &command}, app)) add_names(o);
        // Before any command, an option of any command may be what was meant.
        if (&command == &app)
            for (const auto& c : commands_of(app))
                for (const auto* o : visible_options(*c.app)) add_names(o);
    } else {
        if (subs.empty() || !command.get_subcommands().empty()) return std::nullopt;
        word = *first;
        what = "unknown command";
        for (const auto* sub : subs) candidates.push_back(sub->get_name());
    }
    std::string message = fmt::format("{} '{}'", what, word);
    if (const auto guess = nearest(word, candidates)) message += fmt::format(" (did you mean '{}'?)", *guess);
    return message;
}

std::string without_suffix(std::string text, const std::string& suffix) {
    if (!suffix.empty()) {
        const auto at = text.rfind(suffix);
        if (at != std::string::npos) text.erase(at);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

CLI::Option* with_choices(CLI::Option* option, std::vector<std::string> words) {
    option->check(CLI::IsMember(words));
    choice_table()[option] = std::move(words);
    return option;
}

std::string completion_script(const CLI::App& app, const std::string& shell) {
    if (shell == "bash") return bash_script(app);
    if (shell == "zsh") return zsh_script(app);
    return fish_script(app);
}

manpage::Page manual_page(const CLI::App& app, const std::string& version, const std::string& common_footer) {
    manpage::Page page;
    page.name = app.get_name();
    page.section = "1";
    page.source = app.get_name() + " " + version;
    page.summary = app.get_description();
    const auto commands = commands_of(app);
    page.synopsis.push_back(app.get_name() + " [OPTIONS] COMMAND [ARGUMENTS]");
    page.synopsis.push_back(app.get_name() + " --version");

    manpage::Section description{"DESCRIPTION", app.get_description() + ".", {}, {}};
    page.sections.push_back(description);
    manpage::Section common{"OPTIONS", "Taken before or after the command.", {}, {}};
    for (const auto* o : visible_options(app)) common.entries.push_back({option_term(o), o->get_description()});
    page.sections.push_back(common);

    for (const auto& c : commands) {
        if (c.app == &app) continue;
        manpage::Section section{c.words, usage_line(c) + "\n\n" + c.app->get_description() + ".", {}, {}};
        section.subsection = true;
        for (const auto* o : visible_options(*c.app)) {
            if (o->get_lnames() == std::vector<std::string>{"help"}) continue;
            section.entries.push_back({option_term(o), o->get_description()});
        }
        section.after = without_suffix(c.app->get_footer(), common_footer);
        page.sections.push_back(section);
    }
    page.sections.front().text += "\n\n" + without_suffix(app.get_footer(), "");
    return page;
}

void wipe_key_results(const CLI::App& app) {
    for (const auto& c : commands_of(app))
        for (const auto* o : c.app->get_options({})) {
            const auto& names = o->get_lnames();
            if (std::none_of(names.begin(), names.end(), [](const std::string& n) { return is_key_option("--" + n); }))
                continue;
            // The option is the parser's and not const: only the accessor is.
            for (auto& value : const_cast<CLI::results_t&>(o->results())) wipe(value);
        }
}

std::string safe_parse_message(const CLI::ParseError& error, int argc, const char* const* argv, const CLI::App& app) {
    // The words that may be shown as they are: option names and command names.
    std::set<std::string> known;
    for (const auto& c : commands_of(app)) {
        known.insert(c.app->get_name());
        for (const auto* o : c.app->get_options({}))
            for (const auto& name : names_of(o)) known.insert(name);
    }
    // The keys, where the words put them, and every word that could hold one.
    std::vector<std::string> hidden;
    for (const auto& place : key_places(argc, argv)) {
        const std::string_view word = argv[place.word];
        hidden.emplace_back(word.substr(place.from));
        if (place.from) hidden.emplace_back(word);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (known.count(std::string(word))) continue;
        if (could_hold_key(word)) hidden.emplace_back(word);
        // "--option=value": the value alone too, as the parser may quote it so.
        if (const auto equals = word.find('='); word.starts_with("-") && equals != std::string_view::npos)
            if (could_hold_key(word.substr(equals + 1))) hidden.emplace_back(word.substr(equals + 1));
    }
    if (auto message = unknown_word_message(error, app, hidden)) return *message;
    // Longest first, so that a value is not half replaced by a shorter one inside it.
    std::sort(hidden.begin(), hidden.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string message = error.what();
    const std::string placeholder = "(a value, not repeated)";
    const auto is_word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (const auto& word : hidden) {
        if (word.empty()) continue;
        for (auto at = message.find(word); at != std::string::npos; at = message.find(word, at + 1)) {
            const bool starts = at == 0 || !is_word_char(message[at - 1]) || !is_word_char(word.front());
            const bool ends = at + word.size() == message.size() || !is_word_char(message[at + word.size()]) ||
                              !is_word_char(word.back());
            if (!starts || !ends) continue;
            message.replace(at, word.size(), placeholder);
            at += placeholder.size() - 1;
        }
    }
    // Whatever the parser made of a word (it splits "-qkKEY" into "-q" and "-kKEY"), nothing
    // left in the sentence may hold a key.
    std::string swept;
    for (std::size_t at = 0; at < message.size();) {
        const auto end = std::min(message.find(' ', at), message.size());
        const std::string_view token(message.data() + at, end - at);
        swept += could_hold_key(token) ? placeholder : std::string(token);
        if (end < message.size()) swept += ' ';
        at = end + 1;
    }
    message = std::move(swept);
    const std::string extras = "The following argument was not expected: ";
    const std::string extras_many = "The following arguments were not expected: ";
    if (message.starts_with(extras)) message = "unexpected argument: " + message.substr(extras.size());
    if (message.starts_with(extras_many)) message = "unexpected arguments: " + message.substr(extras_many.size());
    return message;
}

}  // namespace talvex_tool
