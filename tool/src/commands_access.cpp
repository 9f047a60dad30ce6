// access: the access-bit calculator. Decodes trailer bytes 6 to 8 into what each key may do with
// each block, and encodes them from the conditions of each group, refusing (unless --force) the
// combinations that would brick a sector, as every trailer write of the tool does.
#include <algorithm>
#include <array>

#include <cardrules/access.hpp>

#include "access.hpp"
#include "commands.hpp"
#include "errors.hpp"

namespace talvex_tool {

namespace {

namespace rules = cardrules::access;

struct AccessOptions {
    std::vector<std::string> words;
    bool force = false;
    std::string data, trailer;
    std::array<std::string, 3> block;
};

std::string bits_of(rules::Condition c) { return fmt::format("{}{}{}", c >> 2 & 1, c >> 1 & 1, c & 1); }

// A group's condition as typed: the bits C1 C2 C3 ("011") or their number C1*4 + C2*2 + C3 ("3").
rules::Condition parse_condition(const std::string& word, std::size_t group) {
    if (word.size() == 3 && word.find_first_not_of("01") == std::string::npos)
        return static_cast<rules::Condition>((word[0] - '0') << 2 | (word[1] - '0') << 1 | (word[2] - '0'));
    if (word.size() == 1 && word[0] >= '0' && word[0] <= '7') return static_cast<rules::Condition>(word[0] - '0');
    usage_error(fmt::format("condition {} must be three bits C1 C2 C3 (\"011\") or their number 0 to 7", group));
}

std::optional<rules::Keys> keys_named(std::string_view word) {
    if (word == "A" || word == "a") return rules::Keys::A;
    if (word == "B" || word == "b") return rules::Keys::B;
    if (word == "AB" || word == "ab" || word == "A|B") return rules::Keys::AB;
    if (word == "never" || word == "-") return rules::Keys::Never;
    return std::nullopt;
}

// "read=AB,write=B": each right named once at most, those not named granted to no key. The
// rights of the table in the order the fields come, with their names.
template <std::size_t N>
std::array<rules::Keys, N> parse_rights(const std::string& text, const std::array<const char*, N>& names,
                                        const char* option) {
    std::array<rules::Keys, N> rights{};
    rights.fill(rules::Keys::Never);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const auto equals = item.find('=');
        std::string name(item.substr(0, equals));
        std::replace(name.begin(), name.end(), '-', '_');
        const auto field = std::find_if(names.begin(), names.end(), [&](const char* n) { return name == n; });
        const auto keys = equals == std::string_view::npos ? std::nullopt : keys_named(item.substr(equals + 1));
        if (field == names.end() || !keys) {
            std::string known;
            for (const char* n : names) known += std::string(known.empty() ? "" : ", ") + n;
            usage_error(
                fmt::format("{} takes RIGHT=KEYS pairs joined by commas, RIGHT one of {}, KEYS A, B, AB or "
                            "never",
                            option, known));
        }
        rights[static_cast<std::size_t>(field - names.begin())] = *keys;
    }
    return rights;
}

constexpr std::array<const char*, 4> data_fields{"read", "write", "increment", "decrement"};
constexpr std::array<const char*, 5> trailer_fields{"write_key_a", "read_access_bits", "write_access_bits",
                                                    "read_key_b", "write_key_b"};

std::array<rules::Keys, 4> data_row(rules::Condition c) {
    const auto& r = rules::data_rights(c);
    return {r.read, r.write, r.increment, r.decrement};
}
std::array<rules::Keys, 5> trailer_row(rules::Condition c) {
    const auto& r = rules::trailer_rights(c);
    return {r.write_key_a, r.read_access_bits, r.write_access_bits, r.read_key_b, r.write_key_b};
}

// The condition of the datasheet's table whose row is exactly these rights.
template <std::size_t N>
rules::Condition condition_with(const std::array<rules::Keys, N>& wanted,
                                std::array<rules::Keys, N> (*row)(rules::Condition), const char* option) {
    for (rules::Condition c = 0; c < 8; ++c)
        if (row(c) == wanted) return c;
    usage_error(fmt::format("no condition of the datasheet's tables gives exactly the rights of {}", option));
}

// Each group's condition from the rights the options name: --data for blocks 0 to 2, --blockN for
// one of them, --trailer.
rules::Conditions conditions_from_rights(const AccessOptions& o) {
    rules::Conditions c{};
    for (std::size_t g = 0; g < 3; ++g) {
        const std::string& text = o.block[g].empty() ? o.data : o.block[g];
        const std::string option = o.block[g].empty() ? "--data" : fmt::format("--block{}", g);
        if (text.empty()) usage_error(fmt::format("encode needs the rights of block {}: --data or --block{}", g, g));
        c[g] = condition_with(parse_rights(text, data_fields, option.c_str()), data_row, option.c_str());
    }
    if (o.trailer.empty()) usage_error("encode needs the rights of the trailer: --trailer");
    c[3] = condition_with(parse_rights(o.trailer, trailer_fields, "--trailer"), trailer_row, "--trailer");
    return c;
}

Json keys_json(rules::Keys keys) { return std::string(rules::keys_name(keys)); }

// The table of what each key may do, as the card applies it (a readable key B counts for nothing).
void show(Context& ctx, const rules::Conditions& c, std::span<const std::uint8_t> bytes, bool consistent) {
    const auto why = consistent ? rules::lockout_reason(c) : rules::lockout_reason(bytes.first<3>());
    const bool b_readable = rules::key_b_readable(c[3]);
    ctx.print("access bits {}{}\n", to_hex(bytes.first(3)),
              consistent ? "" : ctx.red("  inconsistent: the inverted copies disagree, the sector is locked for good"));
    const char* const names[] = {"block 0", "block 1", "block 2"};
    Json blocks = Json::array();
    for (std::size_t g = 0; g < 3; ++g) {
        const auto r = rules::effective_data_rights(c[g], c[3]);
        ctx.print("  {:8} {}  {}\n", names[g], bits_of(c[g]), describe_data(c[g]));
        blocks.push_back(Json{{"group", g},
                              {"condition", bits_of(c[g])},
                              {"read", keys_json(r.read)},
                              {"write", keys_json(r.write)},
                              {"increment", keys_json(r.increment)},
                              {"decrement", keys_json(r.decrement)}});
    }
    const auto t = rules::effective_trailer_rights(c[3]);
    ctx.print("  {:8} {}  {}\n", "trailer", bits_of(c[3]), describe_trailer(c[3]));
    if (b_readable) ctx.print("  key B is readable: it is data, and grants nothing\n");
    ctx.print("  (on 4K cards' large sectors, group 0 is blocks 0-4, 1 blocks 5-9, 2 blocks 10-14)\n");
    if (why) ctx.print("  {}\n", ctx.red(fmt::format("bricks the sector: {}", *why)));
    ctx.out["bytes"] = to_hex(bytes.first(3));
    ctx.out["consistent"] = consistent;
    ctx.out["conditions"] = Json::array({bits_of(c[0]), bits_of(c[1]), bits_of(c[2]), bits_of(c[3])});
    ctx.out["blocks"] = std::move(blocks);
    ctx.out["trailer"] = Json{{"condition", bits_of(c[3])},
                              {"write_key_a", keys_json(t.write_key_a)},
                              {"read_access_bits", keys_json(t.read_access_bits)},
                              {"write_access_bits", keys_json(t.write_access_bits)},
                              {"read_key_b", keys_json(t.read_key_b)},
                              {"write_key_b", keys_json(t.write_key_b)}};
    ctx.out["key_b_readable"] = b_readable;
    ctx.out["lockout"] = why ? Json(std::string(*why)) : Json(nullptr);
}

void access_command(Context& ctx, const AccessOptions& o) {
    if (o.words.empty()) usage_error("give the access bytes (7F0788) or: encode C0 C1 C2 C3");
    const bool by_rights = !o.data.empty() || !o.trailer.empty() ||
                           std::any_of(o.block.begin(), o.block.end(), [](const auto& b) { return !b.empty(); });
    if (o.words.front() == "encode") {
        rules::Conditions c{};
        if (by_rights) {
            if (o.words.size() != 1) usage_error("encode takes the conditions or the rights options, not both");
            c = conditions_from_rights(o);
        } else {
            if (o.words.size() != 5)
                usage_error("encode takes four conditions (blocks 0, 1, 2, then the trailer) or --data and --trailer");
            for (std::size_t g = 0; g < 4; ++g) c[g] = parse_condition(o.words[g + 1], g);
        }
        // Refused before the bytes are shown: they are meant to be written.
        if (const auto why = rules::lockout_reason(c); why && !o.force)
            usage_error(
                fmt::format("these conditions would brick the sector: {}; --force gives the bytes anyway", *why));
        ctx.out["operation"] = "encode";
        show(ctx, c, rules::encode(c), true);
        return;
    }
    if (by_rights) usage_error("--data, --blockN and --trailer go with encode");
    if (o.words.size() != 1) usage_error("decode takes one argument: the access bytes, as 7F0788 or 7F078869");
    const auto bytes = parse_hex(o.words.front());
    if (!bytes || (bytes->size() != 3 && bytes->size() != 4))
        usage_error("the access bytes are trailer bytes 6 to 8 (or 6 to 9), six or eight hex digits");
    const std::span<const std::uint8_t, 3> three(bytes->data(), 3);
    const auto decoded = rules::decode(three);
    ctx.out["operation"] = "decode";
    show(ctx, decoded ? *decoded : rules::plain_conditions(three), *bytes, decoded.ok());
    if (bytes->size() == 4) {
        ctx.out["general_purpose_byte"] = to_hex(std::span(*bytes).subspan(3, 1));
        ctx.print("  general purpose byte {}\n", to_hex(std::span(*bytes).subspan(3, 1)));
    }
}

}  // namespace

void add_access_command(CLI::App& app, Context& ctx, Run& run) {
    static AccessOptions options;
    auto* a = app.add_subcommand("access", "decode or encode a Classic trailer's access bits; needs no reader");
    a->add_option("ARGS", options.words, "the access bytes (7F0788), or encode C0 C1 C2 C3");
    a->add_flag("--force", options.force, "encode: give the bytes even of conditions that would brick a sector");
    a->add_option("--data", options.data,
                  "encode: the rights of blocks 0 to 2, as read=AB,write=B,increment=B,decrement=AB")
        ->type_name("RIGHTS");
    for (std::size_t g = 0; g < 3; ++g)
        a->add_option(fmt::format("--block{}", g), options.block[g],
                      fmt::format("encode: the rights of block {} alone", g))
            ->type_name("RIGHTS");
    a->add_option(
         "--trailer", options.trailer,
         "encode: the trailer's rights, as write_key_a=B,read_access_bits=AB,write_access_bits=B,write_key_b=B")
        ->type_name("RIGHTS");
    a->footer(
        "Decoding shows what key A and key B may do with each block under the bytes. Encoding takes\n"
        "each group's condition as the bits C1 C2 C3 of the datasheet's tables (\"011\") or their number\n"
        "(3): blocks 0, 1 and 2, then the trailer; or the rights themselves, as the table's rows name them\n"
        "(a right not named is granted to no key). Conditions under which no key could change the access\n"
        "bits again (trailer 000, 010, 100, 110, 111) brick the sector: encode refuses them (exit 2)\n"
        "unless --force, as write and restore do.\n\n"
        "Examples:\n  talvex access 7F0788\n  talvex access encode 000 000 000 011\n"
        "  talvex access encode --data read=AB,write=B,increment=B,decrement=AB \\\n"
        "      --trailer write_key_a=B,read_access_bits=AB,write_access_bits=B,write_key_b=B");
    a->callback([&] { run = [&] { access_command(ctx, options); }; });
}

}  // namespace talvex_tool
