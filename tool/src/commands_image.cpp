// dump and restore: a whole card into an image file and back.
#include <algorithm>
#include <exception>
#include <map>

#include <cardimage/image.hpp>
#include <cardrules/access.hpp>
#include <cardrules/classic.hpp>
#include <cardrules/page_cards.hpp>
#include <talvex/client.hpp>

#include "access.hpp"
#include "command_line.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "keys.hpp"
#include "reader.hpp"
#include "secrets.hpp"
#include "terminal.hpp"

namespace talvex_tool {

Json card_json(const CardInfo& card);

namespace {

namespace classic = cardrules::classic;
namespace access = cardrules::access;

// Far above the largest image of any format (a 4K card in JSON is some 20 kB).
constexpr std::size_t largest_image = 16u << 20;

struct ImageOptions {
    std::string file;
    std::string format;
    bool trailers = false;
    bool yes = false;
    bool force = false;     // restore: trailers that fix their sector's conditions for good
    std::string key_map;    // dump: --key-map
    std::string keys_from;  // dump: --keys-from
    std::string save_keys;  // dump: --save-keys
};

// A path typed where a key would go is never repeated: it may be the key, typed in the wrong place.
std::string shown_path(const std::string& path) { return looks_like_key(path) ? std::string("given") : path; }

std::string without_path(std::string message, const std::string& path) {
    if (!looks_like_key(path)) return message;
    for (auto at = message.find(path); at != std::string::npos; at = message.find(path, at))
        message.replace(at, path.size(), "given");
    return message;
}

cardimage::Format format_of(const ImageOptions& o) {
    if (!o.format.empty()) return *cardimage::format_named(o.format);
    const auto f = cardimage::format_for(o.file);
    if (!f)
        usage_error(fmt::format("cannot tell the format of the image file {} from its extension: use {}, or --format",
                                shown_path(o.file), cardimage::extensions_text()));
    return *f;
}

void save_image(Context& ctx, const cardimage::Image& image, const ImageOptions& o) {
    const auto format = format_of(o);
    try {
        cardimage::save(image, o.file, format);
    } catch (const std::invalid_argument& e) {
        usage_error(fmt::format("cannot write the image file {} in that format: {}", shown_path(o.file), e.what()));
    } catch (const std::exception& e) {
        usage_error(
            fmt::format("cannot write the image file {}: {}", shown_path(o.file), without_path(e.what(), o.file)));
    }
    ctx.out["file"] = o.file;
    ctx.print("image written to {}\n", o.file);
}

cardimage::Image image_for(const CardInfo& card, cardimage::Family family) {
    cardimage::Image image;
    image.family = family;
    image.uid = card.uid;
    image.atqa = card.atqa;
    image.sak = card.sak;
    image.ats = card.ats;
    return image;
}

// The bytes are the dump's own, not copies: a view lives only while its dump does, and a dump of
// a 4K makes 256 of them.
struct BlockView {
    const talvex::Block& data;
    const std::array<bool, 16>& known;
    bool read = false;
    std::string error;  // why it could not be read
};

// A sector as the output shows it: a secret key is named by its origin, unknown bytes as "??".
struct SectorView {
    std::size_t sector = 0;
    const talvex::KeyEntry* key_a = nullptr;  // the dump's, when found
    const talvex::KeyEntry* key_b = nullptr;
    bool key_b_is_data = false;                // readable under the access conditions
    std::optional<access::Conditions> access;  // when read and consistent
    bool access_read = false;                  // bytes 6 to 9 were read
    std::vector<BlockView> blocks;
};

bool wholly_known(const BlockView& b) {
    static constexpr std::array<bool, 16> all_known = [] {
        std::array<bool, 16> all{};
        all.fill(true);
        return all;
    }();
    return b.known == all_known;
}

// The image bytes of a sector: found keys in the trailer, unknown bytes not known.
void sector_to_memory(const SectorView& view, std::vector<std::uint8_t>& memory, std::vector<bool>& known) {
    const std::size_t first = classic::first_block(view.sector);
    for (std::size_t i = 0; i < view.blocks.size(); ++i) {
        const auto& b = view.blocks[i];
        const auto at = static_cast<std::ptrdiff_t>((first + i) * 16);
        // A block read whole, the usual case, in two copies rather than byte by byte.
        if (wholly_known(b)) {
            std::copy(b.data.begin(), b.data.end(), memory.begin() + at);
            std::fill(known.begin() + at, known.begin() + at + 16, true);
            continue;
        }
        for (std::size_t j = 0; j < 16; ++j) {
            memory[static_cast<std::size_t>(at) + j] = b.known[j] ? b.data[j] : 0;
            known[static_cast<std::size_t>(at) + j] = b.known[j];
        }
    }
}

// Hex of 16 bytes, `separator` between bytes: "??" for unknown bytes, "**" for key bytes that came
// from the user (they are never shown).
std::string shown_block(const SectorView& view, std::size_t index, std::string_view separator) {
    const auto& b = view.blocks[index];
    const bool trailer = index + 1 == view.blocks.size();
    std::string out;
    for (std::size_t j = 0; j < 16; ++j) {
        if (j) out += separator;
        namespace classic = cardrules::classic;
        const bool key_byte = trailer && classic::is_trailer_key_byte(j);
        const bool in_a = key_byte && j < classic::trailer_key_b && view.key_a && view.key_a->secret;
        const bool in_b = key_byte && j >= classic::trailer_key_b && view.key_b && view.key_b->secret;
        if (!b.known[j])
            out += "??";
        else if (in_a || in_b)
            out += "**";
        else
            out += to_hex(std::span(&b.data[j], 1));
    }
    return out;
}

// The words for what the access conditions let each key do with a block of the sector.
std::string rights_of(const SectorView& v, std::size_t index) {
    const auto bits = (*v.access)[classic::access_group(classic::first_block(v.sector) + index)];
    return index + 1 == v.blocks.size() ? describe_trailer(bits) : describe_data(bits);
}

Json key_json(const talvex::KeyEntry* key) {
    if (!key) return nullptr;
    Json j{{"origin", key->origin}};
    if (!key->secret) j["key"] = to_hex(key->key);
    return j;
}

std::string key_text(const Context& ctx, const talvex::KeyEntry* key) {
    return key ? shown_key(*key) : ctx.red("not found");
}

// The terminal view of one sector.
void print_sector(Context& ctx, const SectorView& v) {
    ctx.print("{}  key A {}  key B {}{}\n", ctx.bold(fmt::format("sector {:2}", v.sector)), key_text(ctx, v.key_a),
              key_text(ctx, v.key_b), v.key_b_is_data ? " (readable data, not a key)" : "");
    if (v.access_read && !v.access)
        ctx.print("  {}\n", ctx.red("inconsistent access bits: this sector is locked for good"));
    const std::size_t first = classic::first_block(v.sector);
    for (std::size_t i = 0; i < v.blocks.size(); ++i) {
        const auto& b = v.blocks[i];
        const bool trailer = i + 1 == v.blocks.size();
        const std::string rights = v.access ? rights_of(v, i) : std::string();
        const std::string hex = shown_block(v, i, " ");
        std::string ascii;
        for (std::size_t j = 0; j < 16; ++j) ascii += b.known[j] && !trailer ? to_ascii(std::span(&b.data[j], 1)) : " ";
        ctx.print("  {:3}  {}  |{}|  {}\n", first + i, b.known[0] || b.read ? hex : ctx.red(hex), ascii, rights);
        if (!b.error.empty()) ctx.print("       {}\n", ctx.red(b.error));
    }
}

// The JSON view of one sector, built only for --json: a dump prints thousands of these fields.
Json sector_json(const SectorView& v) {
    Json blocks = Json::array();
    for (std::size_t i = 0; i < v.blocks.size(); ++i) {
        const auto& b = v.blocks[i];
        Json jb{{"block", classic::first_block(v.sector) + i}, {"data", shown_block(v, i, "")}};
        if (v.access) jb["access"] = rights_of(v, i);
        if (!b.error.empty()) jb["error"] = b.error;
        blocks.push_back(std::move(jb));
    }
    return Json{{"sector", v.sector},
                {"key_a", key_json(v.key_a)},
                {"key_b", key_json(v.key_b)},
                {"key_b_is_data", v.key_b_is_data},
                {"access_bits_consistent", !v.access_read || v.access.has_value()},
                {"blocks", std::move(blocks)}};
}

void show_sector(Context& ctx, const SectorView& v) {
    if (ctx.json)
        ctx.out["sectors"].push_back(sector_json(v));
    else if (ctx.printing())
        print_sector(ctx, v);
}

// A page as hex, "??" for the bytes not known.
std::string page_hex(std::span<const std::uint8_t> memory, const std::vector<bool>& known, std::size_t p,
                     std::string_view separator) {
    std::string hex;
    for (std::size_t j = 0; j < 4; ++j) {
        if (j) hex += separator;
        hex += known.empty() || known[p * 4 + j] ? to_hex(memory.subspan(p * 4 + j, 1)) : std::string("??");
    }
    return hex;
}

void show_pages(Context& ctx, std::span<const std::uint8_t> memory, const std::vector<bool>& known) {
    if (!ctx.json) {
        if (!ctx.printing()) return;
        for (std::size_t p = 0; p * 4 < memory.size(); ++p)
            ctx.print("  page {:3}  {}  |{}|\n", p, page_hex(memory, known, p, " "),
                      to_ascii(memory.subspan(p * 4, 4)));
        return;
    }
    Json pages = Json::array();
    for (std::size_t p = 0; p * 4 < memory.size(); ++p)
        pages.push_back(Json{{"page", p}, {"data", page_hex(memory, known, p, "")}});
    ctx.out["pages"] = std::move(pages);
}

// Reads the page card's memory into an image. Its password pages read as zeros on every reader,
// and images hold them so.
cardimage::Image read_page_card(const CardInfo& card, talvex::Selection selection = talvex::Selection::Activate) {
    try {
        if (kind_of(card) == CardKind::Shc1102) {
            auto read = talvex::dump_shc1102(client_reader(), client_card(card), selection);
            auto image = image_for(card, cardimage::Family::Shc1102);
            image.memory = std::move(read.memory);
            image.known = std::move(read.known);
            return image;
        }
        auto read = talvex::dump_pages(client_reader(), client_card(card), selection);
        if (!read.type)
            throw ToolError(exit_refused,
                            fmt::format("a page card of {} pages is not one this tool knows", read.pages));
        auto image = image_for(card, cardimage::page_card_family(*read.type));
        image.memory = std::move(read.memory);
        image.known = std::move(read.known);
        const auto& geometry = cardrules::geometry(*read.type);
        for (std::size_t p = 0; p < read.pages; ++p)
            if (geometry.secret(p)) std::fill_n(image.known.begin() + static_cast<std::ptrdiff_t>(p * 4), 4, true);
        return image;
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
}

talvex::Type4File read_type4_file(const CardInfo& card, talvex::Selection selection = talvex::Selection::Activate) {
    try {
        return talvex::read_type4_file(client_reader(), client_card(card), selection);
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
}

// A sector as the client library's dump found it, in the tool's view of it.
SectorView view_of(const talvex::SectorDump& sector) {
    SectorView v;
    v.sector = sector.sector;
    v.key_a = sector.key_a ? &*sector.key_a : nullptr;
    v.blocks.reserve(sector.blocks.size());
    for (std::size_t i = 0; i < sector.blocks.size(); ++i) {
        const auto& read = sector.blocks[i];
        // A trailer is read when its access bits are known; its keys only when they were found.
        BlockView& b = v.blocks.emplace_back(
            BlockView{read.data, read.known, read.known[i + 1 == sector.blocks.size() ? 6 : 0], {}});
        if (read.refused)
            b.error = explain(*read.refused,
                              Action::on_block(Action::Read, classic::first_block(sector.sector) + i, sector.sector));
    }
    const auto& trailer = v.blocks.back();
    v.access_read = trailer.read;
    v.access = sector.access;
    v.key_b_is_data = sector.key_b_readable;
    // Key B read as data comes with its bytes and "read from the trailer" for its origin.
    v.key_b = sector.key_b ? &*sector.key_b : nullptr;
    if (!v.key_a && !v.key_b)
        for (auto& b : v.blocks)
            b.error = fmt::format("sector {}: no key found for either key A or key B", sector.sector);
    return v;
}

void show_card(Context& ctx, const CardInfo& card) {
    ctx.out["card"] = card_json(card);
    ctx.print("{}  UID {}  ATQA {:04X}  SAK {:02X}\n", ctx.bold(type_name(card)), to_hex(card.uid), card.atqa,
              card.sak);
}

// What a dump read from its card, before any of it is shown.
struct CardRead {
    CardInfo card;
    std::optional<talvex::ClassicDump> classic;
    std::optional<talvex::Type4File> type4;
    cardimage::Image pages;  // page cards and the SHC1102
};

CardRead read_card(const CardInfo& card, const talvex::KeyDictionary& candidates, talvex::Selection selection,
                   const talvex::KeyMap* map = nullptr) {
    CardRead read{card, std::nullopt, std::nullopt, {}};
    try {
        switch (kind_of(card)) {
            case CardKind::Classic:
                read.classic = talvex::dump_classic(client_reader(), client_card(card), candidates,
                                                    {.selection = selection, .key_map = map});
                break;
            case CardKind::Iso14443_4:
                read.type4 = read_type4_file(card, selection);
                read.card.ats = read.type4->card.ats;
                break;
            default:
                read.pages = read_page_card(card, selection);
                if (kind_of(card) == CardKind::Page) read.card.family = read.pages.family;
                break;
        }
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
    return read;
}

const std::vector<std::vector<CardKind>> dump_tiers{
    {CardKind::Classic}, {CardKind::Page, CardKind::Shc1102}, {CardKind::Iso14443_4}};

// Two requests that find no card (two, as one whose answer was lost looks the same).
bool no_other_card() {
    auto& reader = client_reader();
    return !reader.request(talvex::Wake::Idle) && !reader.request(talvex::Wake::Idle);
}

// A field of one card, the usual case, is dumped as anticollision finds it, and requests after
// its halt make sure that no other card answers: the field reset, a request, anticollision and
// select, the dump, two requests. A scan first would add a halt, an activation and, for an ISO
// 14443-4 card, a RATS and a deselect. Nothing when the field holds other cards too, or none,
// which the scan then sorts out; a failure is the card's only when it is alone.
std::optional<CardRead> read_sole_card(const talvex::KeyDictionary& candidates, const talvex::KeyMap* map) {
    std::optional<talvex::CardInfo> first;
    try {
        client_reader().reset_field();
        first = client_reader().activate_next(talvex::Wake::Idle);
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
    if (!first) return std::nullopt;
    CardInfo card{first->uid, first->atqa, first->sak, {}, std::nullopt};
    if (kind_of(card) == CardKind::Unknown) return std::nullopt;
    std::optional<CardRead> read;
    std::exception_ptr refused;  // by this card, which may not be the one to dump
    try {
        read = read_card(card, candidates, talvex::Selection::AlreadySelected, map);
    } catch (const ToolError& e) {
        if (e.exit_code() != exit_refused) throw;
        refused = std::current_exception();
    }
    try {
        if (!no_other_card()) return std::nullopt;
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
    if (refused) std::rethrow_exception(refused);
    return read;
}

// The card to dump and what it holds: with --uid, the card of that UID found by a scan; without,
// the only card in the field, or the only one of the first kind in the dump's order.
CardRead read_dump_card(const std::optional<Bytes>& uid, const talvex::KeyDictionary& candidates,
                        const talvex::KeyMap* map) {
    if (!uid)
        if (auto read = read_sole_card(candidates, map)) return std::move(*read);
    return read_card(choose_card_as_found(dump_tiers, uid, true), candidates, talvex::Selection::Activate, map);
}

void dump(Context& ctx, const ImageOptions& o) {
    if (!o.format.empty() || !o.file.empty()) {
        if (o.file.empty()) usage_error("--format needs -o FILE");
        format_of(o);  // a wrong name or extension is told before the card is read
    }
    const auto map = dump_key_map(o.key_map, o.keys_from);
    // The map's keys are worth trying anywhere: a sector the map has wrong may share another's.
    auto candidates = ctx.user_keys();
    candidates.add(map.keys());
    candidates.add(talvex::KeyDictionary::well_known());
    ctx.open();
    const CardRead read = read_dump_card(ctx.uid(), candidates, map.empty() ? nullptr : &map);
    const CardInfo& card = read.card;

    cardimage::Image image;
    std::size_t unread = 0;
    if (read.classic) {
        show_card(ctx, card);
        image = image_for(card, cardimage::classic_family(read.classic->size));
        image.memory.assign(cardimage::memory_size(image.family), 0);
        image.known.assign(image.memory.size(), false);
        ctx.out["sectors"] = Json::array();
        std::size_t keys_found = 0;
        for (const auto& sector : read.classic->sectors) {
            const SectorView v = view_of(sector);
            show_sector(ctx, v);
            sector_to_memory(v, image.memory, image.known);
            for (const auto& b : v.blocks) unread += b.read ? 0 : 1;
            keys_found += (sector.key_a ? 1 : 0) + (sector.key_b && !sector.key_b_readable ? 1 : 0);
        }
        ctx.out["keys_found"] = keys_found;
        if (!o.save_keys.empty()) {
            const std::size_t saved = save_found_keys(o.save_keys, read.classic->sectors);
            ctx.out["keys_saved"] = saved;
            ctx.print("{} new key{} added to {}\n", saved, saved == 1 ? "" : "s", o.save_keys);
        }
    } else if (read.type4) {
        const auto& file = *read.type4;
        show_card(ctx, card);
        image = image_for(card, family_of_kind(card).value_or(cardimage::Family::Iso14443_4));
        image.memory = file.content;
        image.version = file.version;
        image.known.assign(image.memory.size(), true);
        ctx.print("NDEF file {:04X}, {} bytes\n", file.file_id, file.content.size());
        for (std::size_t at = 0; at < file.content.size(); at += 16)
            ctx.print(
                "  {:04X}  {}\n", at,
                hex_line(std::span(file.content).subspan(at, std::min<std::size_t>(16, file.content.size() - at))));
        ctx.out["ndef_file"] = to_hex(file.content);
    } else {
        image = read.pages;
        show_card(ctx, card);
        show_pages(ctx, image.memory, image.known);
        unread += static_cast<std::size_t>(std::count(image.known.begin(), image.known.end(), false)) / 4;
    }
    // A page card's unit is the page.
    if (!read.classic && !read.type4) ctx.out["unreadable_pages"] = unread;
    if (read.classic) ctx.out["unreadable_blocks"] = unread;
    if (!o.file.empty()) save_image(ctx, image, o);
    if (unread)
        throw ToolError(exit_refused, fmt::format("{} {}{} could not be read; {} marked as unknown", unread,
                                                  read.classic ? "block" : "page", unread == 1 ? "" : "s",
                                                  o.file.empty() ? "they are" : "the image has them"));
}

// ---- restore ----

struct Change {
    std::size_t index;  // block or page
    Bytes before, after;
    bool before_known;
};

// A block or page of a change as hex; a trailer's keys are masked whether they come from the card
// or from the image, which holds them as secretly as a key file does.
std::string change_bytes(const Bytes& bytes, bool trailer, std::string_view separator) {
    if (!trailer) return to_hex(bytes, separator.empty() ? '\0' : separator.front());
    std::string masked;
    for (std::size_t j = 0; j < bytes.size(); ++j) {
        if (j) masked += separator;
        masked +=
            cardrules::classic::is_trailer_key_byte(j) ? std::string("**") : to_hex(std::span(bytes).subspan(j, 1));
    }
    return masked;
}

std::string change_line(const Change& c, bool trailer) {
    const std::string before = c.before_known ? change_bytes(c.before, trailer, " ") : std::string("(unreadable)");
    return fmt::format("{} -> {}", before, change_bytes(c.after, trailer, " "));
}

Json change_json(const Change& c, bool trailer, const char* unit) {
    return Json{{unit, c.index},
                {"before", c.before_known ? Json(change_bytes(c.before, trailer, "")) : Json(nullptr)},
                {"after", change_bytes(c.after, trailer, "")}};
}

// The answer; a no is told once, by the error the caller throws.
bool ask(const ImageOptions& o, std::size_t count, const char* unit) {
    return o.yes || confirm(fmt::format("write {} {}{} to the card?", count, unit, count == 1 ? "" : "s"));
}

const char* const cancelled_message = "restore cancelled: nothing was written";

bool all_known(const cardimage::Image& image, std::size_t offset, std::size_t size) {
    if (image.known.empty()) return true;
    return std::all_of(image.known.begin() + static_cast<std::ptrdiff_t>(offset),
                       image.known.begin() + static_cast<std::ptrdiff_t>(offset + size), [](bool k) { return k; });
}

// The keys an image holds in its trailers, secret as a key file's are.
talvex::KeyDictionary image_keys(const cardimage::Image& image) {
    talvex::KeyDictionary keys;
    for (std::size_t s = 0; s < cardimage::sector_count(image.family); ++s) {
        const std::size_t t = cardimage::trailer_of_sector(s) * 16;
        for (std::size_t off : {std::size_t{0}, std::size_t{10}}) {
            if (!all_known(image, t + off, 6)) continue;
            Key key{};
            std::copy_n(image.memory.begin() + static_cast<std::ptrdiff_t>(t + off), 6, key.begin());
            keys.add(key, fmt::format("the image, sector {} key {}", s, off ? "B" : "A"));
            wipe(key.data(), key.size());
        }
    }
    return keys;
}

// Writes one block with a key that the card's access conditions, as the dump found them, let
// write it; the sector stays open from one block to the next. Why it could not, or nothing.
std::string write_block(talvex::ClassicCard& card, const talvex::SectorDump& sector, std::size_t block,
                        const talvex::Block& data) {
    const bool trailer = classic::is_trailer(block);
    // A trailer's part that changes: the card keeps, without a word, a part the key may not write.
    auto changes = [&](std::size_t from, std::size_t size) {
        const auto& now = sector.blocks.back();
        for (std::size_t i = from; i < from + size; ++i)
            if (!now.known[i] || now.data[i] != data[i]) return true;
        return false;
    };
    auto may_write = [&](KeyType type) {
        if (!sector.access) return true;  // not known: the card says
        const auto used = type == KeyType::A ? access::Key::A : access::Key::B;
        const auto& c = *sector.access;
        if (!trailer)
            return access::allows(access::effective_data_rights(c[classic::access_group(block)], c[3]).write, used);
        const auto r = access::effective_trailer_rights(c[3]);
        return (!changes(0, 6) || access::allows(r.write_key_a, used)) &&
               (!changes(6, 4) || access::allows(r.write_access_bits, used)) &&
               (!changes(10, 6) || access::allows(r.write_key_b, used));
    };
    std::string why =
        trailer ? fmt::format("sector {}: no key found may write all that changes in its trailer", sector.sector)
                : fmt::format("sector {}: no key found that may write block {}", sector.sector, block);
    for (const KeyType type : {KeyType::A, KeyType::B}) {
        const auto& key = type == KeyType::A ? sector.key_a : sector.key_b;
        if (!key || (type == KeyType::B && sector.key_b_readable) || !may_write(type)) continue;
        const Action action = Action::on_block(Action::Write, block, sector.sector, type);
        try {
            const bool open = card.authenticated() == std::pair{sector.sector, type} ||
                              card.authenticate(sector.sector, type, key->key);
            if (!open) continue;
            // Trailers that would brick their sector were refused before anything was written,
            // unless --force said that one fixing its conditions for good is meant.
            if (trailer)
                card.write_trailer(sector.sector, talvex::Trailer::from(data), talvex::LockPolicy::Allow);
            else
                card.write_block(block, data);
            return {};
        } catch (const talvex::LinkError& e) {
            fail(e, action);
        } catch (const talvex::NoCardError& e) {
            fail(e, action);
        } catch (const talvex::Error& e) {
            if (!e.status()) fail(e, action);
            why = explain(*e.status(), action);
        }
    }
    return why;
}

// The changes a sector of the card needs to hold the image: its blocks as read against the
// image's, block 0 never, trailers only with --trailers, blocks the image does not fully know
// counted in `unknown` and left.
std::vector<Change> sector_changes(const ImageOptions& o, const cardimage::Image& image, const SectorView& v,
                                   std::size_t& unknown) {
    std::vector<Change> changes;
    for (std::size_t i = 0; i < v.blocks.size(); ++i) {
        const std::size_t block = classic::first_block(v.sector) + i;
        const bool trailer = i + 1 == v.blocks.size();
        if (block == 0 || (trailer && !o.trailers)) continue;
        if (!all_known(image, block * 16, 16)) {
            ++unknown;
            continue;
        }
        Change c{block, Bytes(v.blocks[i].data.begin(), v.blocks[i].data.end()),
                 Bytes(image.memory.begin() + static_cast<std::ptrdiff_t>(block * 16),
                       image.memory.begin() + static_cast<std::ptrdiff_t>(block * 16 + 16)),
                 v.blocks[i].read};
        const bool same = c.before_known && c.before == c.after &&
                          std::all_of(v.blocks[i].known.begin(), v.blocks[i].known.end(), [](bool k) { return k; });
        if (!same) changes.push_back(c);
    }
    return changes;
}

// Writes a sector's changes, data blocks first: once the trailer is written the keys found may no
// longer open it. Counts what went in `written`, and why a block did not in `failures`.
void write_changes(talvex::ClassicCard& card, const talvex::SectorDump& sector, const std::vector<Change>& changes,
                   std::size_t& written, std::vector<std::string>& failures) {
    for (const auto& c : changes) {
        talvex::Block data{};
        std::copy(c.after.begin(), c.after.end(), data.begin());
        const auto why = write_block(card, sector, c.index, data);
        if (why.empty())
            ++written;
        else
            failures.push_back(why);
    }
}

void restore_classic(Context& ctx, const ImageOptions& o, const cardimage::Image& image, const Target& target) {
    const CardInfo& card = target.card;
    const std::size_t sectors = classic_sectors(card);
    if (cardimage::sector_count(image.family) != sectors)
        usage_error(
            fmt::format("the image is a {}, the card a {}", cardimage::family_name(image.family), type_name(card)));
    // Refused before anything is written: such a trailer would brick its sector. Inconsistent
    // bits always; conditions that no key could change again unless --force says they are meant.
    if (o.trailers)
        for (std::size_t s = 0; s < sectors; ++s) {
            const std::size_t t = classic::trailer_block(s) * classic::block_size;
            const std::span<const std::uint8_t, 3> bits(image.memory.data() + t + 6, 3);
            const auto why = access::lockout_reason(bits);
            if (!why || !all_known(image, t + 6, 3)) continue;
            if (!access::decode(bits))
                usage_error(
                    fmt::format("sector {}: the image's trailer has inconsistent access bits, which would "
                                "lock the sector for good; nothing was written",
                                s));
            if (!o.force)
                usage_error(
                    fmt::format("sector {}: the image's trailer would brick the sector: {}; nothing was "
                                "written (--force writes it)",
                                s, *why));
        }
    auto keys = image_keys(image);
    keys.add(ctx.candidates());
    std::vector<std::vector<Change>> plan(sectors);
    std::size_t changes = 0, unknown = 0, written = 0;
    std::vector<std::string> failures;
    // With --yes nothing waits for an answer: each sector is written as soon as it is read and
    // compared, while it is open. Without it every change is shown and agreed to first.
    talvex::DumpOptions options{.selection = target.selection};
    if (o.yes) {
        options.leave = talvex::Leave::Selected;
        options.after_sector = [&](talvex::ClassicCard& classic_card, const talvex::SectorDump& sector) {
            JobProgress::stage(
                fmt::format("writing sector {} of {}, {} blocks written", sector.sector + 1, sectors, written));
            auto& mine = plan[sector.sector];
            mine = sector_changes(o, image, view_of(sector), unknown);
            changes += mine.size();
            write_changes(classic_card, sector, mine, written, failures);
        };
    }
    talvex::ClassicDump found;
    try {
        found = talvex::dump_classic(client_reader(), target.client(), keys, options);
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
    if (!o.yes)
        for (std::size_t s = 0; s < sectors; ++s) {
            plan[s] = sector_changes(o, image, view_of(found.sectors[s]), unknown);
            changes += plan[s].size();
        }
    if (unknown)
        ctx.warn("{} block{} of the image are not fully known and stay as they are on the card", unknown,
                 unknown == 1 ? "" : "s");
    ctx.out["changes"] = Json::array();
    for (std::size_t s = 0; s < sectors; ++s)
        for (const auto& c : plan[s]) {
            const bool trailer = classic::is_trailer(c.index);
            if (!ctx.json) ctx.print("  block {:3}: {}\n", c.index, change_line(c, trailer));
            if (ctx.json) ctx.out["changes"].push_back(change_json(c, trailer, "block"));
        }
    if (changes == 0) {
        ctx.print("the card already holds the image\n");
        ctx.out["changes_written"] = 0;
        return;
    }
    if (!o.yes) {
        if (!ask(o, changes, "block")) throw ToolError(exit_refused, cancelled_message);
        std::optional<talvex::ClassicCard> again;
        try {
            again.emplace(client_reader(), client_card(card));
        } catch (const talvex::Error& e) {
            rethrow_client_error(e);
        }
        for (std::size_t s = 0; s < sectors; ++s) {
            JobProgress::stage(fmt::format("writing sector {} of {}, {} blocks written", s + 1, sectors, written));
            write_changes(*again, found.sectors[s], plan[s], written, failures);
        }
    }
    ctx.out["changes_written"] = written;
    ctx.out["failed"] = failures;
    ctx.print("{} block{} written\n", written, written == 1 ? "" : "s");
    for (const auto& f : failures) ctx.warn("{}", f);
    if (!failures.empty())
        throw ToolError(exit_refused, fmt::format("{} block{} could not be written", failures.size(),
                                                  failures.size() == 1 ? "" : "s"));
}

void restore_pages(Context& ctx, const ImageOptions& o, const cardimage::Image& image, const CardInfo& card) {
    if (image.family == cardimage::Family::Shc1102)
        usage_error(
            "restoring an SHC1102 card needs its key; write its pages with 'talvex write PAGE HEX --shc-key KEY'");
    const auto current = read_page_card(card);
    if (current.family != image.family)
        usage_error(fmt::format("the image is a {}, the card a {}", cardimage::family_name(image.family),
                                cardimage::family_name(current.family)));
    // The user memory only: not the UID, lock and one-time pages before it, nor the configuration
    // pages after it, which could lock the card for good.
    const std::size_t first = cardrules::first_user_page,
                      end = cardrules::geometry(*cardimage::page_card_type(image.family)).user_end;
    std::vector<Change> plan;
    for (std::size_t p = first; p < end; ++p) {
        if (!all_known(image, p * 4, 4)) continue;
        const Bytes before(current.memory.begin() + static_cast<std::ptrdiff_t>(p * 4),
                           current.memory.begin() + static_cast<std::ptrdiff_t>(p * 4 + 4));
        const Bytes after(image.memory.begin() + static_cast<std::ptrdiff_t>(p * 4),
                          image.memory.begin() + static_cast<std::ptrdiff_t>(p * 4 + 4));
        if (before != after) plan.push_back({p, before, after, true});
    }
    ctx.out["changes"] = Json::array();
    for (const auto& c : plan) {
        ctx.print("  page {:3}: {}\n", c.index, change_line(c, false));
        if (ctx.json) ctx.out["changes"].push_back(change_json(c, false, "page"));
    }
    if (plan.empty()) {
        ctx.print("the card already holds the image\n");
        ctx.out["changes_written"] = 0;
        return;
    }
    if (!ask(o, plan.size(), "page")) throw ToolError(exit_refused, cancelled_message);
    try {
        talvex::PageCard page_card(client_reader(), client_card(card));
        for (const auto& c : plan) {
            talvex::Page page{};
            std::copy_n(c.after.begin(), page.size(), page.begin());
            try {
                page_card.write_page(c.index, page);
            } catch (const talvex::Error& e) {
                fail(e, Action::on_page(Action::Write, c.index));
            }
        }
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
    ctx.out["changes_written"] = plan.size();
    ctx.print("{} page{} written\n", plan.size(), plan.size() == 1 ? "" : "s");
}

void restore_type4(Context& ctx, const ImageOptions& o, const cardimage::Image& image, const Target& target) {
    bool cancelled = false;
    std::optional<std::size_t> card_holds;  // when the image is larger than the card's file
    talvex::Type4Restore done;
    // Shown what the card holds, in the same session as the write that follows if it goes ahead.
    const auto confirm = [&](const talvex::Type4File& file) {
        ctx.print("  NDEF file: {} bytes -> {} bytes\n", file.content.size(), image.memory.size());
        ctx.out["changes"] = Json::array({Json{{"file", fmt::format("{:04X}", file.file_id)},
                                               {"before", to_hex(file.content)},
                                               {"after", to_hex(image.memory)}}});
        cancelled = !ask(o, 1, "NDEF file");
        if (!cancelled && image.memory.size() > file.content.size()) card_holds = file.content.size();
        return !cancelled && !card_holds;
    };
    try {
        done = talvex::restore_type4_file(client_reader(), target.client(), image.memory, confirm, target.selection);
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
    if (cancelled) throw ToolError(exit_refused, cancelled_message);
    if (card_holds)
        usage_error(
            fmt::format("the image's NDEF file has {} bytes; the card's holds {}", image.memory.size(), *card_holds));
    if (!done.written) {
        ctx.print("the card already holds the image\n");
        ctx.out["changes_written"] = 0;
        return;
    }
    ctx.out["changes_written"] = 1;
    ctx.print("NDEF file written\n");
}

void restore(Context& ctx, const ImageOptions& o) {
    if (ctx.keys_on_stdin() && !o.yes)
        usage_error("--keys - takes stdin, where restore would read its answer: add --yes to write without asking");
    cardimage::Image image;
    try {
        // Looked at before the image reader opens it: a FIFO would hang it, a huge file fill memory.
        check_regular_file(o.file, largest_image, "image file", shown_path(o.file));
        image = cardimage::load(o.file);
    } catch (const std::exception& e) {
        usage_error(fmt::format("cannot load the image: {}", without_path(e.what(), o.file)));
    }
    ctx.open();
    const CardKind kind = image.is_classic()                              ? CardKind::Classic
                          : image.family == cardimage::Family::Iso14443_4 ? CardKind::Iso14443_4
                          : image.family == cardimage::Family::Shc1102    ? CardKind::Shc1102
                                                                          : CardKind::Page;
    // A restore writes: on the sole card's path the card is known to be alone first.
    on_card({{kind}}, ctx.uid(), SoleCheck::BeforeJob, [&](const Target& target) {
        // A page card's type is told before anything is read: from its size, as a scan finds it.
        const CardInfo card = with_family(target.card);
        ctx.out["card"] = card_json(card);
        ctx.print("restoring {} onto {} {}\n", o.file, type_name(card), to_hex(card.uid));
        if (kind == CardKind::Classic)
            restore_classic(ctx, o, image, target);
        else if (kind == CardKind::Iso14443_4)
            restore_type4(ctx, o, image, target);
        else
            restore_pages(ctx, o, image, card);
        return true;
    });
}

}  // namespace

void add_image_commands(CLI::App& app, Context& ctx, Run& run) {
    static ImageOptions dump_options, restore_options;
    auto* d = app.add_subcommand("dump", "read a whole card; with -o write it to an image file");
    d->add_option("-o,--output", dump_options.file, "image file: .mfd/.bin raw, .eml, .json, .nfc, .mct")
        ->type_name("FILE");
    with_choices(d->add_option("--format", dump_options.format, "image format, instead of the extension"),
                 cardimage::format_names());
    add_key_options(*d, ctx);
    d->add_option("--key-map", dump_options.key_map,
                  "each sector's keys: a proxmark3 -key.bin or lines KEY SECTORS TYPES (FFFFFFFFFFFF 0-15 A,B); "
                  "each sector is opened with its own key, no search")
        ->type_name("FILE");
    d->add_option("--keys-from", dump_options.keys_from, "take each sector's keys from an image's trailers")
        ->type_name("IMAGE");
    d->add_option("--save-keys", dump_options.save_keys,
                  "add the keys found to this key list (.dic, .keys, .nfc), each once; created if missing")
        ->type_name("FILE");
    add_uid_option(*d, ctx);
    d->footer(
        "Classic cards: every sector with key A and key B from --key, --keys and the well-known defaults;\n"
        "page cards page by page; ISO 14443-4 cards their NDEF file (.nfc only).\n"
        "Exit 1 when some blocks could not be read (the image marks them unknown).\n\n"
        "Example:\n  talvex dump --keys my.keys -o card.nfc");
    d->callback([&] { run = [&] { dump(ctx, dump_options); }; });

    auto* r = app.add_subcommand("restore", "write an image file back to a card, block by block");
    r->add_option("FILE", restore_options.file, "image file")->required();
    r->add_flag("--trailers", restore_options.trailers, "also write sector trailers (keys and access bits)");
    r->add_flag("-y,--yes", restore_options.yes, "do not ask before writing");
    r->add_flag("--force", restore_options.force,
                "with --trailers, also write trailers whose access conditions no key could ever change again");
    add_key_options(*r, ctx);
    add_uid_option(*r, ctx);
    r->footer(
        "Never writes block 0, nor a trailer with inconsistent access bits; trailers only with --trailers,\n"
        "and one whose access conditions no key could change again only with --force as well.\n"
        "Page cards: the user pages only (not the lock, OTP and configuration pages).\n"
        "Shows what will change and asks first, unless --yes.\n\n"
        "Example:\n  talvex restore card.nfc --keys my.keys");
    r->callback([&] { run = [&] { restore(ctx, restore_options); }; });
}

}  // namespace talvex_tool
