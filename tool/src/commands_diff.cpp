// diff and merge: two card images of any formats, byte by byte, without a reader. A byte that
// either image does not know is never a difference; merge fills what the first does not know from
// the second.
#include <algorithm>

#include <cardimage/files.hpp>
#include <cardimage/image.hpp>
#include <cardrules/access.hpp>
#include <cardrules/classic.hpp>

#include "access.hpp"
#include "command_line.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "reader.hpp"
#include "secrets.hpp"

namespace talvex_tool {

Json card_json(const CardInfo& card);

namespace {

namespace classic = cardrules::classic;
namespace rules = cardrules::access;

struct DiffOptions {
    std::string a, b, output, format, prefer;
    bool show_keys = false;
};

cardimage::Image load_image(const std::string& file) {
    try {
        check_regular_file(file, cardimage::max_image_file_size, "image file");
        return cardimage::load(file);
    } catch (const std::exception& e) {
        usage_error(fmt::format("cannot load the image: {}", e.what()));
    }
}

bool known(const cardimage::Image& image, std::size_t at) { return image.known.empty() || image.known[at]; }

// Both images, of one card family: anything else is trouble (exit 2), not a difference.
std::pair<cardimage::Image, cardimage::Image> load_pair(const DiffOptions& o) {
    auto a = load_image(o.a), b = load_image(o.b);
    if (a.family != b.family || a.memory.size() != b.memory.size())
        usage_error(fmt::format("the images are of different cards: {} ({} bytes) and {} ({} bytes)",
                                cardimage::family_name(a.family), a.memory.size(), cardimage::family_name(b.family),
                                b.memory.size()));
    return {std::move(a), std::move(b)};
}

// A trailer's key bytes: masked in output unless --show-keys.
bool key_byte(const cardimage::Image& image, std::size_t unit, std::size_t j) {
    return image.is_classic() && classic::is_trailer(unit) && (j < 6 || j >= 10);
}

// One image's bytes of a unit: "??" unknown, "**" a masked key byte, a changed byte highlighted.
std::string unit_hex(const Context& ctx, const cardimage::Image& image, std::size_t unit,
                     const std::vector<bool>& changed, bool show_keys, bool is_a, std::string_view separator) {
    const std::size_t first = unit * image.unit_size();
    std::string out;
    for (std::size_t j = 0; j < changed.size(); ++j) {
        if (j) out += separator;
        std::string byte = !known(image, first + j)                 ? std::string("??")
                           : key_byte(image, unit, j) && !show_keys ? std::string("**")
                                                                    : to_hex(std::span(&image.memory[first + j], 1));
        if (changed[j] && !separator.empty()) byte = is_a ? ctx.red(byte) : ctx.green(byte);
        out += byte;
    }
    return out;
}

// Under the bytes, where no colour marks them: "^^" below each changed byte.
std::string carets(const std::vector<bool>& changed) {
    std::string out;
    for (std::size_t j = 0; j < changed.size(); ++j) out += (j ? " " : "") + std::string(changed[j] ? "^^" : "  ");
    return out;
}

std::optional<std::int32_t> value_of(const cardimage::Image& image, std::size_t unit) {
    const std::size_t first = unit * 16;
    for (std::size_t j = 0; j < 16; ++j)
        if (!known(image, first + j)) return std::nullopt;
    const auto v = classic::decode_value_block(std::span<const std::uint8_t, 16>(image.memory.data() + first, 16));
    if (!v) return std::nullopt;
    return v->value;
}

std::optional<rules::Conditions> conditions_of(const cardimage::Image& image, std::size_t unit) {
    const std::size_t at = unit * 16 + 6;
    if (!known(image, at) || !known(image, at + 1) || !known(image, at + 2)) return std::nullopt;
    const auto c = rules::decode(std::span<const std::uint8_t, 3>(image.memory.data() + at, 3));
    if (!c) return std::nullopt;
    return *c;
}

void diff_command(Context& ctx, const DiffOptions& o) {
    const auto [a, b] = load_pair(o);
    // An NDEF file need not end on a whole row: its last row is shorter.
    const std::size_t unit_size = a.unit_size(), units = (a.memory.size() + unit_size - 1) / unit_size;
    const bool blocks = a.is_classic();
    const char* unit_name = blocks ? "block" : a.is_page_card() ? "page" : "row";
    std::size_t changed_bytes = 0, unknown_bytes = 0, changed_units = 0;
    Json differences = Json::array();
    std::optional<std::size_t> sector_shown;
    for (std::size_t u = 0; u < units; ++u) {
        const std::size_t size = std::min(unit_size, a.memory.size() - u * unit_size);
        std::vector<bool> changed(size, false);
        bool any = false;
        bool keys_differ[2] = {false, false};
        for (std::size_t j = 0; j < size; ++j) {
            const std::size_t at = u * unit_size + j;
            if (!known(a, at) || !known(b, at)) {
                ++unknown_bytes;
                continue;
            }
            if (a.memory[at] == b.memory[at]) continue;
            changed[j] = any = true;
            ++changed_bytes;
            if (key_byte(a, u, j)) keys_differ[j < 6 ? 0 : 1] = true;
        }
        if (!any) continue;
        ++changed_units;
        Json d{{unit_name, u}};
        if (blocks) {
            const std::size_t sector = classic::sector_of_block(u);
            d["sector"] = sector;
            if (sector_shown != sector) ctx.print("{}\n", ctx.bold(fmt::format("sector {}", sector)));
            sector_shown = sector;
        }
        std::vector<std::size_t> offsets;
        for (std::size_t j = 0; j < size; ++j)
            if (changed[j]) offsets.push_back(j);
        d["a"] = unit_hex(ctx, a, u, changed, o.show_keys, true, "");
        d["b"] = unit_hex(ctx, b, u, changed, o.show_keys, false, "");
        d["changed"] = offsets;
        ctx.print("  {} {:3}  a {}\n", unit_name, u, unit_hex(ctx, a, u, changed, o.show_keys, true, " "));
        ctx.print("  {:9}  b {}\n", "", unit_hex(ctx, b, u, changed, o.show_keys, false, " "));
        if (!ctx.colour) ctx.print("  {:9}    {}\n", "", carets(changed));
        if (blocks && classic::is_trailer(u)) {
            const auto ca = conditions_of(a, u), cb = conditions_of(b, u);
            Json t = Json::object();
            t["key_a_differs"] = keys_differ[0];
            t["key_b_differs"] = keys_differ[1];
            if (keys_differ[0] || keys_differ[1])
                ctx.print("  {:9}    {}\n", "",
                          keys_differ[0] && keys_differ[1] ? "keys A and B differ"
                          : keys_differ[0]                 ? "key A differs"
                                                           : "key B differs");
            if (ca && cb && *ca != *cb) {
                for (std::size_t g = 0; g < 4; ++g) {
                    if ((*ca)[g] == (*cb)[g]) continue;
                    const auto describe = [&](rules::Condition c) {
                        return g == 3 ? describe_trailer(c) : describe_data(c);
                    };
                    ctx.print("  {:9}    {}: {} -> {}\n", "",
                              g == 3 ? std::string("trailer") : fmt::format("group {}", g), describe((*ca)[g]),
                              describe((*cb)[g]));
                }
                t["access_a"] = to_hex(std::span(a.memory).subspan(u * 16 + 6, 3));
                t["access_b"] = to_hex(std::span(b.memory).subspan(u * 16 + 6, 3));
            }
            d["trailer"] = std::move(t);
        } else if (blocks) {
            const auto va = value_of(a, u), vb = value_of(b, u);
            if (va && vb) {
                ctx.print("  {:9}    value {} -> {}\n", "", *va, *vb);
                d["value"] = Json{{"a", *va}, {"b", *vb}};
            }
        }
        differences.push_back(std::move(d));
    }
    const bool header_differs = a.uid != b.uid;
    if (header_differs) ctx.print("UID {} -> {}\n", to_hex(a.uid), to_hex(b.uid));
    const bool same = changed_units == 0 && !header_differs;
    ctx.print("{}: {} {}{} {} in {} byte{}{}\n", same ? "same" : "different", changed_units, unit_name,
              changed_units == 1 ? "" : "s", changed_units == 1 ? "differs" : "differ", changed_bytes,
              changed_bytes == 1 ? "" : "s",
              unknown_bytes ? fmt::format(" ({} bytes not compared, unknown in one image)", unknown_bytes) : "");
    ctx.out["a"] = o.a;
    ctx.out["b"] = o.b;
    // The card as every other command names it: A's, as an image carries it.
    ctx.out["card"] = card_json(CardInfo{a.uid, a.atqa, a.sak, a.ats, a.family});
    ctx.out["same"] = same;
    ctx.out["uid_differs"] = header_differs;
    ctx.out["changed_bytes"] = changed_bytes;
    ctx.out["unknown_bytes"] = unknown_bytes;
    ctx.out["differences"] = std::move(differences);
    ctx.answer = same ? exit_ok : exit_refused;
}

void merge_command(Context& ctx, const DiffOptions& o) {
    auto [a, b] = load_pair(o);
    std::optional<cardimage::Format> format =
        o.format.empty() ? cardimage::format_for(o.output) : cardimage::format_named(o.format);
    if (!format) usage_error("cannot tell the format of the output from its extension: use --format");
    if (a.known.empty()) a.known.assign(a.memory.size(), true);
    std::size_t filled = 0, conflicts = 0, resolved = 0;
    std::vector<std::size_t> conflict_units;
    for (std::size_t at = 0; at < a.memory.size(); ++at) {
        if (!known(b, at)) continue;
        if (!a.known[at]) {
            a.memory[at] = b.memory[at];
            a.known[at] = true;
            ++filled;
            continue;
        }
        if (a.memory[at] == b.memory[at]) continue;
        if (o.prefer == "b") {
            a.memory[at] = b.memory[at];
            ++resolved;
        } else if (o.prefer == "a") {
            ++resolved;
        } else {
            ++conflicts;
            const std::size_t unit = at / a.unit_size();
            if (conflict_units.empty() || conflict_units.back() != unit) conflict_units.push_back(unit);
        }
    }
    ctx.out["a"] = o.a;
    ctx.out["b"] = o.b;
    ctx.out["filled"] = filled;
    ctx.out["conflicts"] = conflicts;
    ctx.out["conflict_units"] = conflict_units;
    if (conflicts) {
        std::string units;
        for (std::size_t i = 0; i < conflict_units.size() && i < 8; ++i)
            units += (i ? ", " : "") + std::to_string(conflict_units[i]);
        usage_error(
            fmt::format("{} byte{} known differently in both images ({} {}{}); nothing was written: "
                        "--prefer a or --prefer b says which wins",
                        conflicts, conflicts == 1 ? "" : "s", a.is_classic() ? "blocks" : "units", units,
                        conflict_units.size() > 8 ? ", ..." : ""));
    }
    if (std::all_of(a.known.begin(), a.known.end(), [](bool k) { return k; })) a.known.clear();
    try {
        cardimage::save(a, o.output, *format);
    } catch (const std::exception& e) {
        usage_error(fmt::format("cannot write the image file {}: {}", o.output, e.what()));
    }
    wipe(a.memory.data(), a.memory.size());
    wipe(b.memory.data(), b.memory.size());
    ctx.out["resolved"] = resolved;
    ctx.out["file"] = o.output;
    ctx.print("{} byte{} filled from {}{}; written to {}\n", filled, filled == 1 ? "" : "s", o.b,
              resolved ? fmt::format(", {} known differently taken from {}", resolved, o.prefer) : "", o.output);
}

}  // namespace

void add_diff_commands(CLI::App& app, Context& ctx, Run& run) {
    static DiffOptions d, m;
    auto* diff = app.add_subcommand("diff", "compare two card images of any formats; needs no reader");
    diff->add_option("A", d.a, "image file")->required();
    diff->add_option("B", d.b, "image file")->required();
    diff->add_flag("--show-keys", d.show_keys, "show the key bytes of trailers (masked as ** otherwise)");
    diff->footer(
        "Per sector and block (or page): the bytes that changed, marked (in colour on a terminal);\n"
        "a byte one image does not know (?? in .nfc) is never counted as a difference. Value blocks\n"
        "are shown as values (value 100 -> 95), trailers as their access conditions.\n"
        "Exit 0 when the images are the same, 1 when they differ, 2 on trouble (as diff(1)).\n\n"
        "Example:\n  talvex diff before.nfc after.mfd");
    diff->callback([&] { run = [&] { diff_command(ctx, d); }; });

    auto* merge = app.add_subcommand("merge", "fill what one image does not know from another; needs no reader");
    merge->add_option("A", m.a, "image file, whose bytes are kept")->required();
    merge->add_option("B", m.b, "image file, which fills A's unknown bytes")->required();
    merge->add_option("-o,--output", m.output, "the image to write")->required()->type_name("FILE");
    with_choices(merge->add_option("--format", m.format, "image format of the output, instead of its extension"),
                 {"raw", "eml", "json", "nfc", "bin", "mct"});
    with_choices(merge->add_option("--prefer", m.prefer, "which image wins where both know a byte differently"),
                 {"a", "b"});
    merge->footer(
        "Refuses, writing nothing, when both images know a byte differently, unless --prefer.\n\n"
        "Example:\n  talvex merge partial.nfc other.mfd -o card.nfc");
    merge->callback([&] { run = [&] { merge_command(ctx, m); }; });
}

}  // namespace talvex_tool
