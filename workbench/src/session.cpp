#include "session.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <cardrules/access.hpp>
#include <cardrules/card_kind.hpp>
#include <cardrules/classic.hpp>
#include <cardrules/hex.hpp>
#include <cardrules/ndef.hpp>
#include <cardrules/page_cards.hpp>
#include <talvex/client.hpp>

#include "ndef.hpp"

namespace workbench {

namespace access = cardrules::access;
namespace classic = cardrules::classic;

namespace {

// The exchanges kept for the trace view; older ones are counted, not kept.
constexpr std::size_t trace_capacity = 4000;

Session* observed = nullptr;

void observe(const std::string& what, std::uint8_t status) {
    if (observed) observed->record(what, status);
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const auto b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

talvex::Bytes parse_hex(const std::string& text, const char* what) {
    talvex::Bytes bytes;
    if (text.size() % 2) throw ApiError(400, std::string(what) + " is not hex");
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto digit = [&](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw ApiError(400, std::string(what) + " is not hex");
        };
        bytes.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
    }
    return bytes;
}

const Json& field_of(const Json& request, const char* name) {
    if (!request.is_object() || !request.contains(name)) throw ApiError(400, std::string("missing field ") + name);
    return request.at(name);
}

std::string string_of(const Json& request, const char* name) {
    const auto& v = field_of(request, name);
    if (!v.is_string()) throw ApiError(400, std::string(name) + " must be a string");
    return v.get<std::string>();
}

long long number_of(const Json& request, const char* name, long long min, long long max) {
    const auto& v = field_of(request, name);
    if (!v.is_number_integer() || v.get<long long>() < min || v.get<long long>() > max)
        throw ApiError(400, std::string(name) + " must be a whole number from " + std::to_string(min) + " to " +
                                std::to_string(max));
    return v.get<long long>();
}

bool flag_of(const Json& request, const char* name) {
    return request.is_object() && request.contains(name) && request.at(name).is_boolean() &&
           request.at(name).get<bool>();
}

std::size_t unit_size(const cardimage::Image& image) { return image.unit_size(); }
std::size_t unit_count(const cardimage::Image& image) {
    return (image.memory.size() + unit_size(image) - 1) / unit_size(image);
}

bool known_byte(const cardimage::Image& image, std::size_t i) { return image.known.empty() || image.known[i]; }

bool is_classic_image(const cardimage::Image& image) { return image.is_classic(); }

// The bytes of a Classic trailer that hold keys, and so are masked: key A always, key B unless
// the access conditions make it plain data.
bool key_byte(const cardimage::Image& image, std::size_t unit, std::size_t offset) {
    if (!is_classic_image(image) || !classic::is_trailer(unit)) return false;
    if (offset < 6) return true;
    if (offset < 10) return false;
    const auto base = image.memory.begin() + static_cast<std::ptrdiff_t>(unit * 16 + 6);
    std::array<std::uint8_t, 3> bits{};
    std::copy_n(base, 3, bits.begin());
    const auto conditions = access::decode(bits);
    return !conditions || !access::key_b_readable((*conditions)[3]);
}

std::span<const std::uint8_t> unit_bytes(const cardimage::Image& image, std::size_t unit) {
    const std::size_t size = unit_size(image);
    const std::size_t start = unit * size;
    return std::span<const std::uint8_t>(image.memory).subspan(start, std::min(size, image.memory.size() - start));
}

std::optional<access::Conditions> sector_conditions(const cardimage::Image& image, std::size_t sector) {
    const std::size_t trailer = classic::trailer_block(sector);
    for (std::size_t i = 6; i < 9; ++i)
        if (!known_byte(image, trailer * 16 + i)) return std::nullopt;
    std::array<std::uint8_t, 3> bits{};
    std::copy_n(image.memory.begin() + static_cast<std::ptrdiff_t>(trailer * 16 + 6), 3, bits.begin());
    const auto decoded = access::decode(bits);
    if (!decoded) return std::nullopt;
    return *decoded;
}

Json data_rights_json(const access::DataRights& r) {
    return Json{{"read", access::keys_name(r.read)},
                {"write", access::keys_name(r.write)},
                {"increment", access::keys_name(r.increment)},
                {"decrement", access::keys_name(r.decrement)}};
}

Json trailer_rights_json(const access::TrailerRights& r) {
    return Json{{"read_key_a", access::keys_name(r.read_key_a)},
                {"write_key_a", access::keys_name(r.write_key_a)},
                {"read_access_bits", access::keys_name(r.read_access_bits)},
                {"write_access_bits", access::keys_name(r.write_access_bits)},
                {"read_key_b", access::keys_name(r.read_key_b)},
                {"write_key_b", access::keys_name(r.write_key_b)}};
}

std::string bits_name(access::Condition c) {
    return std::string{static_cast<char>('0' + (c >> 2 & 1)), static_cast<char>('0' + (c >> 1 & 1)),
                       static_cast<char>('0' + (c & 1))};
}

Json card_json(const talvex::CardInfo& card) {
    char atqa[5];
    std::snprintf(atqa, sizeof atqa, "%04X", card.atqa);
    return Json{{"uid", card.uid_hex()},
                {"atqa", atqa},
                {"sak", hex(std::span<const std::uint8_t>(&card.sak, 1))},
                {"type", card.description()}};
}

Json records_json(std::span<const std::uint8_t> message) {
    Json records = Json::array();
    for (const auto& r : talvex_tool::parse_ndef_message(message)) {
        records.push_back(Json{{"kind", r.kind},
                               {"value", r.value},
                               {"language", r.language},
                               {"mime_type", r.mime_type},
                               {"type", hex(r.type)},
                               {"payload", hex(r.payload)}});
    }
    return records;
}

// The NDEF message an image holds, where it holds one the card rules can find.
std::optional<talvex::Bytes> image_message(const cardimage::Image& image) {
    if (image.family == cardimage::Family::Iso14443_4) {
        const auto message = cardrules::ndef::message_of_type4_file(image.memory);
        if (message) return *message;
        return std::nullopt;
    }
    if (image.is_page_card() && image.memory.size() > 16) {
        const auto message = cardrules::ndef::find_message(std::span<const std::uint8_t>(image.memory).subspan(16));
        if (message) return *message;
    }
    return std::nullopt;
}

cardrules::ndef::Record record_of(const Json& request) {
    const std::string kind = string_of(request, "kind");
    const std::string value = string_of(request, "value");
    if (value.size() > 4096) throw ApiError(413, "the record is too large");
    if (kind == "uri") return cardrules::ndef::uri_record(value);
    if (kind == "text") {
        const std::string language = request.contains("language") ? string_of(request, "language") : "en";
        auto record = cardrules::ndef::text_record(value, language.empty() ? "en" : language);
        if (!record) throw ApiError(400, std::string(record.error().reason));
        return *record;
    }
    if (kind == "mime") {
        const std::string type = string_of(request, "mime_type");
        if (type.empty() || type.find('/') == std::string::npos) throw ApiError(400, "a MIME type such as text/plain");
        return cardrules::ndef::mime_record(type, cardrules::ndef::as_bytes(value));
    }
    throw ApiError(400, "kind is uri, text or mime");
}

// Whether the key may write what changes in a block, under the conditions the card was read with.
// A trailer needs it checked before: the card keeps, without a word, a part the key may not write.
bool may_write(const cardimage::Image& as_read, std::size_t block, const talvex::Block& data, talvex::KeyType type) {
    const auto conditions = sector_conditions(as_read, classic::sector_of_block(block));
    if (!conditions) return true;  // not known: the card says
    const auto used = type == talvex::KeyType::A ? access::Key::A : access::Key::B;
    const auto& c = *conditions;
    if (!classic::is_trailer(block))
        return access::allows(access::effective_data_rights(c[classic::access_group(block)], c[3]).write, used);
    auto changes = [&](std::size_t from, std::size_t size) {
        for (std::size_t i = from; i < from + size; ++i)
            if (!known_byte(as_read, block * 16 + i) || as_read.memory[block * 16 + i] != data[i]) return true;
        return false;
    };
    const auto r = access::effective_trailer_rights(c[3]);
    return (!changes(0, 6) || access::allows(r.write_key_a, used)) &&
           (!changes(6, 4) || access::allows(r.write_access_bits, used)) &&
           (!changes(10, 6) || access::allows(r.write_key_b, used));
}

[[noreturn]] void refused(const talvex::Error& e) {
    if (dynamic_cast<const talvex::UnsafeOperation*>(&e)) throw ApiError(409, e.what());
    if (dynamic_cast<const talvex::NoCardError*>(&e)) throw ApiError(404, e.what());
    if (dynamic_cast<const talvex::LinkError*>(&e)) throw ApiError(502, e.what());
    throw ApiError(422, e.what());
}

}  // namespace

std::vector<std::string> shown_bytes(const cardimage::Image& image, std::size_t unit, bool reveal) {
    std::vector<std::string> shown;
    const auto bytes = unit_bytes(image, unit);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::size_t at = unit * unit_size(image) + i;
        if (!known_byte(image, at))
            shown.emplace_back("??");
        else if (!reveal && key_byte(image, unit, i))
            shown.emplace_back("**");
        else
            shown.push_back(hex(bytes.subspan(i, 1)));
    }
    return shown;
}

std::string unit_kind(const cardimage::Image& image, std::size_t unit) {
    if (is_classic_image(image)) {
        if (unit == 0) return "manufacturer";
        if (classic::is_trailer(unit)) return "trailer";
        const auto bytes = unit_bytes(image, unit);
        for (std::size_t i = 0; i < 16; ++i)
            if (!known_byte(image, unit * 16 + i)) return "data";
        if (classic::is_value_block(std::span<const std::uint8_t, 16>(bytes.data(), 16))) return "value";
        return "data";
    }
    if (image.family == cardimage::Family::Iso14443_4) return unit == 0 ? "length" : "data";
    if (image.family == cardimage::Family::Shc1102) return unit < 2 ? "manufacturer" : unit == 3 ? "secret" : "data";
    const auto type = cardimage::page_card_type(image.family);
    if (unit < cardrules::static_lock_page) return "manufacturer";
    if (unit == cardrules::static_lock_page) return "lock";
    if (unit == cardrules::capability_page) return "otp";
    if (!type) return "data";
    const auto& g = cardrules::geometry(*type);
    if (unit < g.user_end) return "data";
    if (g.dynamic_lock && unit == g.dynamic_lock) return "lock";
    if (g.secret(unit)) return "secret";
    return "config";
}

std::vector<std::vector<std::size_t>> changed_bytes(const cardimage::Image& a, const cardimage::Image& b) {
    const std::size_t units = std::max(unit_count(a), unit_count(b));
    std::vector<std::vector<std::size_t>> changed(units);
    const std::size_t size = std::max(a.memory.size(), b.memory.size());
    const std::size_t unit = unit_size(a.memory.size() >= b.memory.size() ? a : b);
    for (std::size_t i = 0; i < size; ++i) {
        const bool in_a = i < a.memory.size(), in_b = i < b.memory.size();
        const bool ka = in_a && known_byte(a, i), kb = in_b && known_byte(b, i);
        const bool same = in_a && in_b && ka == kb && (!ka || a.memory[i] == b.memory[i]);
        if (!same) changed[i / unit].push_back(i % unit);
    }
    return changed;
}

Session::Session(Options options)
    : options_(std::move(options)), folder_(options_.dir), started_(std::chrono::steady_clock::now()) {
    observed = this;
    talvex::observe_exchanges(observe);
}

Session::~Session() {
    talvex::observe_exchanges(nullptr);
    observed = nullptr;
}

void Session::record(const std::string& what, std::uint8_t status) {
    const double at = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    if (exchanges_.size() == trace_capacity) {
        exchanges_.erase(exchanges_.begin(), exchanges_.begin() + trace_capacity / 4);
        dropped_ += trace_capacity / 4;
    }
    exchanges_.push_back({at, operation_, what, status});
    if (options_.also_observe) options_.also_observe(what, status);
}

Json Session::info() const {
    // What the link library was told: --device, else PELLAM_LINK, else its default.
    const char* variable = std::getenv("PELLAM_LINK");
    const std::string device = !options_.device.empty()     ? options_.device
                               : variable && *variable != 0 ? variable
                                                            : "emulator:demo";
    return Json{{"device", device},
                {"library", talvex::Reader::library_version()},
                {"formats", Json::array({"nfc", "json", "eml", "raw", "bin", "mct"})}};
}

Json Session::field() {
    operation_ = "field";
    try {
        auto result = talvex::scan(*options_.reader);
        field_ = result.cards;
    } catch (const talvex::Error& e) {
        refused(e);
    }
    Json cards = Json::array();
    for (const auto& card : field_) cards.push_back(card_json(card));
    return Json{{"cards", cards}};
}

talvex::CardInfo Session::card_in_field(const std::string& uid_hex) {
    for (const auto& card : field_)
        if (card.uid_hex() == uid_hex) return card;
    field();
    for (const auto& card : field_)
        if (card.uid_hex() == uid_hex) return card;
    throw ApiError(404, "no card " + uid_hex + " in the field");
}

Document& Session::add(Document d) {
    d.id = next_id_++;
    // A long session keeps the last images only: each holds a card's memory and keys.
    if (documents_.size() >= 32) documents_.erase(documents_.begin());
    auto [at, inserted] = documents_.emplace(d.id, std::move(d));
    return at->second;
}

Document& Session::doc(int id) {
    const auto at = documents_.find(id);
    if (at == documents_.end()) throw ApiError(404, "no such image open");
    return at->second;
}

const Document& Session::doc(int id) const { return const_cast<Session*>(this)->doc(id); }

Json Session::read_card(const Json& request) {
    const auto card = card_in_field(string_of(request, "uid"));
    operation_ = "read " + card.uid_hex();
    Document d;
    d.card = card;
    d.name = card.description() + " " + card.uid_hex();
    auto& image = d.image;
    image.uid = card.uid;
    image.atqa = card.atqa;
    image.sak = card.sak;
    try {
        const auto kind = card.kind();
        if (kind.is_classic()) {
            auto dump = talvex::dump_classic(*options_.reader, card, options_.keys);
            image.family = cardimage::classic_family(dump.size);
            image.memory = dump.memory();
            image.known = dump.known();
            d.sectors = std::move(dump.sectors);
        } else if (kind.family == cardrules::Family::PageCard) {
            auto dump = talvex::dump_pages(*options_.reader, card);
            if (!dump.type) throw ApiError(422, "a page card of " + std::to_string(dump.pages) + " pages is not known");
            image.family = cardimage::page_card_family(*dump.type);
            image.memory = std::move(dump.memory);
            image.known = std::move(dump.known);
        } else if (kind.family == cardrules::Family::Shc1102) {
            auto dump = talvex::dump_shc1102(*options_.reader, card);
            image.family = cardimage::Family::Shc1102;
            image.memory = std::move(dump.memory);
            image.known = std::move(dump.known);
        } else if (kind.iso14443_4) {
            auto file = talvex::read_type4_file(*options_.reader, card);
            image.family = cardimage::Family::Iso14443_4;
            image.ats = file.card.ats;
            d.card = file.card;
            image.memory = std::move(file.content);
        } else {
            throw ApiError(422, "a card of a kind this tool cannot read");
        }
    } catch (const talvex::Error& e) {
        refused(e);
    }
    d.as_read = d.image;
    return document(add(std::move(d)).id);
}

Json Session::files(const std::string& relative) const {
    Json entries = Json::array();
    try {
        for (const auto& e : folder_.list(relative))
            entries.push_back(Json{{"name", e.name}, {"directory", e.directory}});
    } catch (const FolderError& e) {
        throw ApiError(403, e.what());
    }
    return Json{{"dir", relative}, {"entries", entries}};
}

Json Session::open_file(const Json& request) {
    const std::string path = string_of(request, "path");
    Document d;
    try {
        const std::string bytes = folder_.read(path, cardimage::max_image_file_size);
        std::optional<cardimage::Format> format;
        if (request.contains("format") && request["format"].is_string())
            format = cardimage::format_named(request["format"].get<std::string>());
        if (!format) format = cardimage::format_for(path);
        // A .dump may be raw or MIFARE Classic Tool text: the card images' own look settles it.
        if (!format || *format == cardimage::Format::Raw)
            if (bytes.rfind("+Sector:", 0) == 0) format = cardimage::Format::Mct;
        if (!format) throw ApiError(400, path + ": the format is not known from the name; choose one");
        d.image = cardimage::from_text(bytes, *format, path);
    } catch (const FolderError& e) {
        throw ApiError(403, e.what());
    } catch (const cardimage::ImageError& e) {
        throw ApiError(422, e.what());
    }
    d.name = path;
    return document(add(std::move(d)).id);
}

Json Session::save_file(const Json& request) {
    const auto& d = doc(static_cast<int>(number_of(request, "doc", 0, 1 << 30)));
    const std::string path = string_of(request, "path");
    const auto format = cardimage::format_named(string_of(request, "format"));
    if (!format) throw ApiError(400, "unknown format");
    cardimage::WriteOptions options;
    if (request.contains("fill") && !request["fill"].is_null())
        options.fill = static_cast<std::uint8_t>(number_of(request, "fill", 0, 255));
    Json lost = Json::array();
    for (const auto& l : cardimage::losses(d.image, *format)) lost.push_back(l);
    try {
        Folder::parts(path, false);
        folder_.write(path, cardimage::to_text(d.image, *format, options));
    } catch (const FolderError& e) {
        throw ApiError(403, e.what());
    } catch (const std::invalid_argument& e) {
        throw ApiError(422, e.what());
    }
    return Json{{"saved", path}, {"format", cardimage::format_name(*format)}, {"lost", lost}};
}

Json Session::documents() const {
    Json list = Json::array();
    for (const auto& [id, d] : documents_) list.push_back(Json{{"id", id}, {"name", d.name}});
    return Json{{"documents", list}};
}

Json Session::document(int id) const {
    const auto& d = doc(id);
    const auto& image = d.image;
    Json units = Json::array();
    for (std::size_t u = 0; u < unit_count(image); ++u) {
        const auto bytes = unit_bytes(image, u);
        Json unit{{"n", u}, {"kind", unit_kind(image, u)}, {"bytes", shown_bytes(image, u, false)}};
        if (unit["kind"] == "value") {
            const auto value = classic::decode_value_block(std::span<const std::uint8_t, 16>(bytes.data(), 16));
            unit["value"] = value->value;
            unit["address"] = value->address;
        }
        if (is_classic_image(image)) {
            const std::size_t sector = classic::sector_of_block(u);
            unit["sector"] = sector;
            if (const auto c = sector_conditions(image, sector)) {
                const auto group = classic::access_group(u);
                unit["condition"] = bits_name((*c)[group]);
                unit["rights"] = group == 3 ? trailer_rights_json(access::effective_trailer_rights((*c)[3]))
                                            : data_rights_json(access::effective_data_rights((*c)[group], (*c)[3]));
            }
        }
        units.push_back(std::move(unit));
    }
    Json view{{"id", id},
              {"name", d.name},
              {"from_card", d.card.has_value()},
              {"family", cardimage::family_name(image.family)},
              {"uid", hex(image.uid)},
              {"atqa", hex(std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(image.atqa >> 8),
                                                       static_cast<std::uint8_t>(image.atqa & 0xFF)})},
              {"sak", hex(std::span<const std::uint8_t>(&image.sak, 1))},
              {"unit_size", unit_size(image)},
              {"classic", is_classic_image(image)},
              {"units", units}};
    if (is_classic_image(image)) {
        Json sectors = Json::array();
        for (std::size_t s = 0; s < cardimage::sector_count(image.family); ++s) {
            Json sector{{"sector", s}, {"first", classic::first_block(s)}, {"blocks", classic::blocks_in_sector(s)}};
            if (s < d.sectors.size()) {
                const auto& found = d.sectors[s];
                sector["key_a"] = found.key_a ? Json(found.key_a->origin) : Json(nullptr);
                sector["key_b"] = found.key_b ? Json(found.key_b->origin) : Json(nullptr);
            }
            sector["consistent"] = sector_conditions(image, s).has_value();
            sectors.push_back(std::move(sector));
        }
        view["sectors"] = sectors;
    }
    if (const auto message = image_message(image)) {
        try {
            view["ndef"] = records_json(*message);
        } catch (const std::exception& e) {
            view["ndef_error"] = e.what();
        }
    }
    return view;
}

Json Session::reveal(const Json& request) const {
    const auto& d = doc(static_cast<int>(number_of(request, "doc", 0, 1 << 30)));
    const auto unit = static_cast<std::size_t>(number_of(request, "unit", 0, 1 << 20));
    if (unit >= unit_count(d.image)) throw ApiError(400, "no such block");
    return Json{{"unit", unit}, {"bytes", shown_bytes(d.image, unit, true)}};
}

Json Session::edit(const Json& request) {
    auto& d = doc(static_cast<int>(number_of(request, "doc", 0, 1 << 30)));
    auto& image = d.image;
    const auto unit = static_cast<std::size_t>(number_of(request, "unit", 0, 1 << 20));
    if (unit >= unit_count(image)) throw ApiError(400, "no such block");
    const std::size_t size = unit_bytes(image, unit).size();
    std::vector<std::optional<std::uint8_t>> next(size);  // nothing: keep the byte as it is
    if (request.contains("value")) {
        if (!is_classic_image(image) || unit == 0 || classic::is_trailer(unit))
            throw ApiError(400, "a value goes into a Classic data block");
        const auto value = number_of(request, "value", INT32_MIN, INT32_MAX);
        const auto block =
            classic::encode_value_block(static_cast<std::int32_t>(value), static_cast<std::uint8_t>(unit));
        for (std::size_t i = 0; i < size; ++i) next[i] = block[i];
    } else {
        const auto& bytes = field_of(request, "bytes");
        if (!bytes.is_array() || bytes.size() != size)
            throw ApiError(400, "bytes must hold " + std::to_string(size) + " bytes");
        for (std::size_t i = 0; i < size; ++i) {
            if (!bytes[i].is_string()) throw ApiError(400, "each byte is two hex digits");
            const std::string b = bytes[i].get<std::string>();
            if (b == "**" || b == "??") continue;
            next[i] = parse_hex(b, "a byte").at(0);
            if (b.size() != 2) throw ApiError(400, "each byte is two hex digits");
        }
    }
    const std::size_t start = unit * unit_size(image);
    // What the unit will hold, to be checked before anything changes.
    std::vector<std::uint8_t> after(size);
    for (std::size_t i = 0; i < size; ++i) after[i] = next[i].value_or(image.memory[start + i]);
    const bool confirmed = flag_of(request, "confirm_lock");
    if (is_classic_image(image) && classic::is_trailer(unit)) {
        const std::array<std::uint8_t, 3> bits{after[6], after[7], after[8]};
        if (const auto lockout = access::lockout_reason(bits)) {
            if (!confirmed)
                throw ApiError(
                    409, "sector " + std::to_string(classic::sector_of_block(unit)) + ": " + std::string(*lockout));
            d.lock_confirmed.insert(unit);
        }
    }
    if (image.is_page_card() && (unit == cardrules::static_lock_page || unit == cardrules::capability_page)) {
        const bool sets_bits = unit == cardrules::capability_page
                                   ? std::any_of(after.begin(), after.end(), [](auto b) { return b != 0; })
                                   : (after[2] | after[3]) != 0;
        if (sets_bits && !confirmed)
            throw ApiError(409, std::string(unit == cardrules::capability_page ? "the one-time page's" : "lock") +
                                    " bits, once set on a card, can never be cleared");
        if (sets_bits) d.lock_confirmed.insert(unit);
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (!next[i]) continue;
        image.memory[start + i] = *next[i];
        if (!image.known.empty()) image.known[start + i] = true;
    }
    return document(d.id);
}

Json Session::write_plan(int id) const {
    const auto& d = doc(id);
    if (!d.card) throw ApiError(400, "this image was not read from a card");
    Json changes = Json::array();
    std::size_t trailers = 0, locks = 0;
    const auto changed = changed_bytes(d.as_read, d.image);
    for (std::size_t u = 0; u < changed.size(); ++u) {
        if (changed[u].empty()) continue;
        const std::string kind = unit_kind(d.as_read, u);
        if (kind == "trailer") ++trailers;
        if (d.lock_confirmed.count(u)) ++locks;
        changes.push_back(Json{{"unit", u},
                               {"kind", kind},
                               {"before", shown_bytes(d.as_read, u, false)},
                               {"after", shown_bytes(d.image, u, false)},
                               {"changed", changed[u]}});
    }
    return Json{
        {"doc", id}, {"uid", d.card->uid_hex()}, {"changes", changes}, {"trailers", trailers}, {"locks", locks}};
}

Json Session::write(const Json& request) {
    auto& d = doc(static_cast<int>(number_of(request, "doc", 0, 1 << 30)));
    const Json plan = write_plan(d.id);
    if (plan["changes"].empty()) throw ApiError(400, "nothing to write: the image is as the card was read");
    if (!flag_of(request, "confirm")) throw ApiError(409, "a write is made only once its changes were shown");
    if (plan["trailers"].get<std::size_t>() > 0 && !flag_of(request, "confirm_trailers"))
        throw ApiError(409, "trailers are written only after a second confirmation");
    Json written = Json::array(), failed = Json::array();
    operation_ = "write " + d.card->uid_hex();
    const auto size = unit_size(d.image);
    auto commit = [&](std::size_t u) {
        std::copy_n(d.image.memory.begin() + static_cast<std::ptrdiff_t>(u * size), size,
                    d.as_read.memory.begin() + static_cast<std::ptrdiff_t>(u * size));
        for (std::size_t i = 0; i < size && !d.as_read.known.empty(); ++i)
            d.as_read.known[u * size + i] = d.image.known.empty() || d.image.known[u * size + i];
        written.push_back(u);
    };
    try {
        auto& reader = *options_.reader;
        if (d.image.is_classic()) {
            talvex::ClassicCard card(reader, *d.card);
            for (const auto& change : plan["changes"]) {
                const std::size_t u = change["unit"];
                const std::size_t sector = classic::sector_of_block(u);
                talvex::Block data{};
                std::copy_n(d.image.memory.begin() + static_cast<std::ptrdiff_t>(u * 16), 16, data.begin());
                std::string why =
                    "sector " + std::to_string(sector) + ": no key found that may write block " + std::to_string(u);
                bool done = false;
                for (const auto type : {talvex::KeyType::A, talvex::KeyType::B}) {
                    if (sector >= d.sectors.size()) break;
                    const auto& key = type == talvex::KeyType::A ? d.sectors[sector].key_a : d.sectors[sector].key_b;
                    if (!key || (type == talvex::KeyType::B && d.sectors[sector].key_b_readable) ||
                        !may_write(d.as_read, u, data, type))
                        continue;
                    try {
                        if (card.authenticated() != std::pair{sector, type} &&
                            !card.authenticate(sector, type, key->key))
                            continue;
                        if (classic::is_trailer(u))
                            card.write_trailer(
                                sector, talvex::Trailer::from(data),
                                d.lock_confirmed.count(u) ? talvex::LockPolicy::Allow : talvex::LockPolicy::Refuse);
                        else
                            card.write_block(u, data);
                        done = true;
                        break;
                    } catch (const talvex::UnsafeOperation& e) {
                        // Refused before anything was sent: the other changes still go.
                        why = e.what();
                        break;
                    } catch (const talvex::LinkError&) {
                        throw;
                    } catch (const talvex::Error& e) {
                        why = e.what();
                        card.reselect();
                    }
                }
                if (done)
                    commit(u);
                else
                    failed.push_back(Json{{"unit", u}, {"reason", why}});
            }
            card.halt();
        } else if (d.image.is_page_card()) {
            talvex::PageCard card(reader, *d.card);
            for (const auto& change : plan["changes"]) {
                const std::size_t u = change["unit"];
                talvex::Page data{};
                std::copy_n(d.image.memory.begin() + static_cast<std::ptrdiff_t>(u * 4), 4, data.begin());
                try {
                    card.write_page(u, data,
                                    d.lock_confirmed.count(u) ? talvex::LockPolicy::Allow : talvex::LockPolicy::Refuse);
                    commit(u);
                } catch (const talvex::UnsafeOperation& e) {
                    failed.push_back(Json{{"unit", u}, {"reason", e.what()}});
                } catch (const talvex::ReaderError& e) {
                    failed.push_back(Json{{"unit", u}, {"reason", e.what()}});
                    card.reselect();
                }
            }
            card.halt();
        } else if (d.image.family == cardimage::Family::Iso14443_4) {
            talvex::write_type4_file(reader, *d.card, d.image.memory);
            for (const auto& change : plan["changes"]) commit(change["unit"].get<std::size_t>());
        } else {
            throw ApiError(400, "writing this kind of card from the page is not offered");
        }
    } catch (const talvex::Error& e) {
        refused(e);
    }
    return Json{{"written", written}, {"failed", failed}, {"document", document(d.id)}};
}

Json Session::diff(int a, int b) const {
    const auto& da = doc(a);
    const auto& db = doc(b);
    const auto changed = changed_bytes(da.image, db.image);
    Json units = Json::array();
    std::size_t bytes = 0;
    for (std::size_t u = 0; u < changed.size(); ++u) {
        bytes += changed[u].size();
        units.push_back(Json{{"n", u},
                             {"a", u < unit_count(da.image) ? Json(shown_bytes(da.image, u, false)) : Json::array()},
                             {"b", u < unit_count(db.image) ? Json(shown_bytes(db.image, u, false)) : Json::array()},
                             {"changed", changed[u]}});
    }
    return Json{{"a", da.name}, {"b", db.name}, {"changed_bytes", bytes}, {"units", units}};
}

Json Session::trace(std::size_t since) const {
    Json frames = Json::array();
    const std::size_t first = since > dropped_ ? since - dropped_ : 0;
    for (std::size_t i = first; i < exchanges_.size(); ++i) {
        const auto& e = exchanges_[i];
        const double gap = i ? e.at_ms - exchanges_[i - 1].at_ms : e.at_ms;
        frames.push_back(Json{{"n", dropped_ + i},
                              {"at_ms", e.at_ms},
                              {"gap_ms", gap},
                              {"operation", e.operation},
                              {"what", e.what},
                              {"status", hex(std::span<const std::uint8_t>(&e.status, 1))}});
    }
    return Json{{"frames", frames}, {"next", dropped_ + exchanges_.size()}};
}

Json Session::access_table() const {
    Json data = Json::array(), trailer = Json::array();
    for (access::Condition c = 0; c < 8; ++c) {
        Json d = data_rights_json(access::data_rights(c));
        d["condition"] = bits_name(c);
        data.push_back(d);
        Json t = trailer_rights_json(access::trailer_rights(c));
        t["condition"] = bits_name(c);
        t["key_b_readable"] = access::key_b_readable(c);
        trailer.push_back(t);
    }
    return Json{{"data", data}, {"trailer", trailer}};
}

Json Session::access_encode(const Json& request) const {
    access::Conditions conditions{};
    if (request.contains("bytes")) {
        const auto bytes = parse_hex(string_of(request, "bytes"), "bytes");
        if (bytes.size() != 3) throw ApiError(400, "the access bits are three bytes");
        std::array<std::uint8_t, 3> bits{bytes[0], bytes[1], bytes[2]};
        const auto decoded = access::decode(bits);
        if (!decoded)
            return Json{{"bytes", hex(bits)},
                        {"consistent", false},
                        {"lockout", std::string(access::lockout_reason(bits).value_or(decoded.error().reason))}};
        conditions = *decoded;
    } else {
        const auto& given = field_of(request, "conditions");
        if (!given.is_array() || given.size() != 4) throw ApiError(400, "conditions: four numbers 0 to 7");
        for (std::size_t g = 0; g < 4; ++g) {
            if (!given[g].is_number_integer() || given[g].get<int>() < 0 || given[g].get<int>() > 7)
                throw ApiError(400, "conditions: four numbers 0 to 7");
            conditions[g] = static_cast<access::Condition>(given[g].get<int>());
        }
    }
    const auto bytes = access::encode(conditions);
    const auto lockout = access::lockout_reason(conditions);
    Json groups = Json::array();
    for (std::size_t g = 0; g < 3; ++g)
        groups.push_back(data_rights_json(access::effective_data_rights(conditions[g], conditions[3])));
    return Json{{"bytes", hex(bytes)},
                {"consistent", true},
                {"conditions", Json::array({conditions[0], conditions[1], conditions[2], conditions[3]})},
                {"data", groups},
                {"trailer", trailer_rights_json(access::effective_trailer_rights(conditions[3]))},
                {"lockout", lockout ? Json(std::string(*lockout)) : Json(nullptr)}};
}

Json Session::ndef_read(const Json& request) {
    const auto card = card_in_field(string_of(request, "uid"));
    operation_ = "NDEF read " + card.uid_hex();
    try {
        const auto content = talvex::read_ndef(*options_.reader, card, options_.keys);
        return Json{{"uid", card.uid_hex()},
                    {"message", hex(content.message)},
                    {"capacity", content.capacity},
                    {"writable", content.writable ? Json(*content.writable) : Json(nullptr)},
                    {"records", records_json(content.message)}};
    } catch (const talvex::Error& e) {
        refused(e);
    } catch (const std::runtime_error& e) {
        throw ApiError(422, e.what());
    }
}

Json Session::ndef_write(const Json& request) {
    const auto card = card_in_field(string_of(request, "uid"));
    const auto message = cardrules::ndef::encode_message({record_of(request)});
    Json result{{"uid", card.uid_hex()}, {"after", hex(message)}, {"records", records_json(message)}};
    operation_ = "NDEF write " + card.uid_hex();
    try {
        try {
            result["before"] = hex(talvex::read_ndef(*options_.reader, card, options_.keys).message);
        } catch (const talvex::CardError&) {
            result["before"] = "";
        }
        if (!flag_of(request, "confirm")) return result;
        talvex::NdefWriteOptions options;
        options.keys = options_.keys;
        talvex::write_ndef(*options_.reader, card, message, options);
        result["written"] = true;
    } catch (const talvex::Error& e) {
        refused(e);
    }
    return result;
}

}  // namespace workbench
