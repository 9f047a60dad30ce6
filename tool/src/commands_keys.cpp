// Key lists as files: keys merge, and the key maps and saved keys of a dump.
#include <algorithm>
#include <filesystem>

#include <cardimage/files.hpp>
#include <cardimage/image.hpp>

#include "command_line.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "keys.hpp"
#include "secrets.hpp"

namespace talvex_tool {

namespace {

// Far above any real key list or map (a million keys is 13 MB).
constexpr std::size_t largest_list = 64u << 20;

struct MergeOptions {
    std::vector<std::string> inputs;
    std::string output;
    std::string format;
};

talvex::KeyListFormat output_format(const MergeOptions& o) {
    if (!o.format.empty()) return *talvex::key_list_format_named(o.format);
    return talvex::key_list_format_for(o.output);
}

// The file's bytes replaced whole (a temporary renamed over it), private when new: a key list
// holds keys.
void write_list(const std::string& file, std::string_view text) {
    try {
        cardimage::replace_file(file, text);
    } catch (const std::exception& e) {
        usage_error(fmt::format("cannot write the key list {}: {}", file, e.what()));
    }
}

void merge_command(Context& ctx, const MergeOptions& o) {
    const auto format = output_format(o);
    if (format == talvex::KeyListFormat::KeyBin)
        usage_error("a proxmark3 key file holds each sector's keys, not a list: write .dic, .keys or .nfc");
    talvex::KeyDictionary merged;
    Json inputs = Json::array();
    for (const auto& input : o.inputs) {
        const std::string shown = looks_like_key(input) ? std::string("given") : std::string();
        talvex::KeyDictionary keys;
        try {
            keys = load_dictionary(input, shown);
        } catch (const std::runtime_error& e) {
            usage_error(e.what());
        }
        const std::size_t before = merged.size();
        merged.add(keys);
        inputs.push_back(Json{{"file", shown.empty() ? input : shown},
                              {"format", talvex::key_list_format_name(talvex::key_list_format_for(input))},
                              {"keys", keys.size()},
                              {"new", merged.size() - before}});
        ctx.print("{}: {} keys, {} new\n", shown.empty() ? input : shown, keys.size(), merged.size() - before);
    }
    std::string text = merged.write(format);
    write_list(o.output, text);
    wipe(text);
    ctx.out["inputs"] = std::move(inputs);
    ctx.out["keys"] = merged.size();
    ctx.out["format"] = talvex::key_list_format_name(format);
    ctx.out["file"] = o.output;
    ctx.print("{} keys written to {} ({})\n", merged.size(), o.output, talvex::key_list_format_name(format));
}

}  // namespace

talvex::KeyMap dump_key_map(const std::string& map_file, const std::string& image_file) {
    talvex::KeyMap map;
    if (!image_file.empty()) {
        cardimage::Image image;
        try {
            check_regular_file(image_file, cardimage::max_image_file_size, "image file");
            image = cardimage::load(image_file);
        } catch (const std::exception& e) {
            usage_error(fmt::format("cannot load the image for --keys-from: {}", e.what()));
        }
        if (!image.is_classic()) usage_error("--keys-from needs the image of a Classic card");
        const std::string name = std::filesystem::path(image_file).filename().string();
        for (std::size_t s = 0; s < cardimage::sector_count(image.family); ++s) {
            const std::size_t t = cardimage::trailer_of_sector(s) * 16;
            for (const auto type : {talvex::KeyType::A, talvex::KeyType::B}) {
                const std::size_t at = t + (type == talvex::KeyType::A ? 0 : 10);
                const bool known =
                    image.known.empty() ||
                    std::all_of(image.known.begin() + static_cast<std::ptrdiff_t>(at),
                                image.known.begin() + static_cast<std::ptrdiff_t>(at + 6), [](bool k) { return k; });
                if (!known) continue;
                talvex::ClassicKey key{};
                std::copy_n(image.memory.begin() + static_cast<std::ptrdiff_t>(at), 6, key.begin());
                map.set(s, type, key, fmt::format("{} sector {} key {}", name, s, talvex::key_name(type)));
                wipe(key.data(), key.size());
            }
        }
        wipe(image.memory.data(), image.memory.size());
    }
    if (!map_file.empty()) {
        std::string bytes;
        try {
            bytes = read_regular_file(map_file, largest_list, "key map");
        } catch (const std::runtime_error& e) {
            usage_error(e.what());
        }
        const std::string name = std::filesystem::path(map_file).filename().string();
        try {
            const auto from_file =
                talvex::key_list_format_for(map_file) == talvex::KeyListFormat::KeyBin
                    ? talvex::KeyMap::from_key_bin(
                          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), name)
                    : talvex::KeyMap::parse(bytes, name);
            wipe(bytes);
            for (std::size_t s = 0; s < from_file.sectors(); ++s)
                for (const auto type : {talvex::KeyType::A, talvex::KeyType::B})
                    if (const auto* e = from_file.find(s, type)) map.set(s, type, e->key, e->origin, e->secret);
        } catch (const talvex::KeyFileError& e) {
            wipe(bytes);
            usage_error(e.what());
        }
    }
    return map;
}

std::size_t save_found_keys(const std::string& file, const std::vector<talvex::SectorDump>& sectors) {
    const auto format = talvex::key_list_format_for(file);
    if (format == talvex::KeyListFormat::KeyBin)
        usage_error("--save-keys adds to a key list (.dic, .keys, .nfc), not to a proxmark3 key file");
    std::string text;
    talvex::KeyDictionary there;
    std::error_code missing;
    if (std::filesystem::exists(file, missing)) {
        try {
            text = read_regular_file(file, largest_list, "key list");
            there = talvex::KeyDictionary::parse(text, std::filesystem::path(file).filename().string(), format);
        } catch (const std::runtime_error& e) {
            wipe(text);
            usage_error(fmt::format("--save-keys: {}", e.what()));
        }
    }
    // Keys that opened a sector on the card: not a key B read as data, not one only a map gave.
    talvex::KeyDictionary found;
    for (const auto& s : sectors) {
        if (s.key_a) found.add(s.key_a->key, s.key_a->origin);
        if (s.key_b && !s.key_b_readable && !s.key_b_from_map) found.add(s.key_b->key, s.key_b->origin);
    }
    std::size_t added = 0;
    if (!text.empty() && text.back() != '\n') text += '\n';
    for (const auto& e : found) {
        if (std::any_of(there.begin(), there.end(), [&](const talvex::KeyEntry& k) { return k.key == e.key; }))
            continue;
        text += to_hex(e.key) + '\n';
        ++added;
    }
    if (added) write_list(file, text);
    wipe(text);
    return added;
}

void add_key_list_commands(CLI::App& app, Context& ctx, Run& run) {
    static MergeOptions options;
    auto* keys = app.get_subcommand("keys");
    keys->description("change the keys of a Classic sector; merge key lists");
    auto* m = keys->add_subcommand("merge", "merge key lists of any syntax into one, each key once, in order");
    m->add_option("FILES", options.inputs, "key lists: .dic, .keys (MCT), .nfc (Flipper), -key.bin (proxmark3)")
        ->required();
    m->add_option("-o,--output", options.output, "the list to write")->required()->type_name("FILE");
    with_choices(m->add_option("--format", options.format, "the syntax of OUT, instead of its extension"),
                 {"dic", "mct", "flipper"});
    m->footer(
        "Keys keep the order of their first appearance: the order a dump tries them in.\n"
        "Syntaxes: dic (proxmark3: # comments anywhere), mct (MIFARE Classic Tool .keys: comment lines\n"
        "only, a bad line invalidates the file), flipper (Flipper dictionary), by extension unless --format.\n\n"
        "Example:\n  talvex keys merge mine.dic hf-mf-D3401C7A-key.bin -o all.keys");
    m->callback([&] { run = [&] { merge_command(ctx, options); }; });
}

}  // namespace talvex_tool
