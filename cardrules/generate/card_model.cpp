// Writes the card rules' rows for the bindings: the card types, the cascade codes, the results and
// their texts of talvex.h, and the key-masking rules. `card_model json FILE` writes the Python
// binding's file, `card_model csharp FILE` the C# one. Both are checked in, and a test regenerates
// them and fails when they differ, so that a changed row cannot leave a binding behind.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <talvex.h>
#include <cardrules/card_types.hpp>
#include <cardrules/classic.hpp>
#include <cardrules/key_frames.hpp>
#include <cardrules/uid.hpp>

namespace {

using nlohmann::ordered_json;
using namespace cardrules;

constexpr const char* notice = "generated from the card rules by card_model; do not edit";

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char two[3];
    for (const auto b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

const char* layout_name(MemoryLayout layout) {
    switch (layout) {
        case MemoryLayout::Classic:
            return "classic";
        case MemoryLayout::Pages:
            return "pages";
        case MemoryLayout::Shc1102:
            return "shc1102";
        case MemoryLayout::Files:
            return "files";
    }
    return "";
}

struct StatusName {
    int value;
    const char* name;
};
constexpr StatusName statuses[] = {
    {TALVEX_OK, "ok"},
    {TALVEX_STATUS_NO_CARD, "no_card"},
    {TALVEX_STATUS_AUTH_FAILED, "auth_failed"},
    {TALVEX_STATUS_VALUE_FORMAT, "value_format"},
    {TALVEX_STATUS_NOT_SUPPORTED, "not_supported"},
    {TALVEX_STATUS_BAD_ARGUMENT, "bad_argument"},
    {TALVEX_STATUS_COMPARE_FAILED, "compare_failed"},
    {TALVEX_STATUS_ACCESS_DENIED, "access_denied"},
    {TALVEX_STATUS_CARD_REFUSED, "card_refused"},
    {TALVEX_STATUS_NOT_STORED, "not_stored"},
    {TALVEX_EXCHANGE_FAILED, "exchange_failed"},
};

ordered_json model() {
    ordered_json out;
    out["_comment"] = notice;
    for (const auto& r : card_types) {
        ordered_json row;
        row["id"] = r.id;
        row["name"] = r.name;
        row["short_name"] = r.short_name;
        row["flipper_device"] = r.flipper_device;
        row["flipper_subtype"] = r.flipper_subtype;
        row["proxmark"] = r.proxmark;
        row["mct"] = r.mct;
        row["pcsc_name"] = r.pcsc_name;
        row["kind"] = family_id(r.kind);
        row["iso14443_4"] = r.iso14443_4();
        row["saks"] = ordered_json::array();
        for (const auto sak : r.sak_values()) row["saks"].push_back(sak);
        row["atqa"] = r.atqa;
        row["uid_length"] = r.uid_length;
        row["layout"] = layout_name(r.layout);
        row["memory_bytes"] = r.memory_bytes();
        row["unit_size"] = r.unit_size();
        row["sectors"] = r.is_classic() ? classic::sector_count(r.classic) : 0;
        row["pages"] = r.is_page_card() ? geometry(r.pages).pages : 0;
        row["ats"] = hex(r.ats.span());
        row["native_version"] = hex({r.native_version.data(), r.native_version_size});
        out["card_types"].push_back(row);
    }
    out["cascade"] = {{"tag", uid::cascade_tag},
                      {"select_codes", uid::select_codes},
                      {"sak_uid_incomplete", uid::sak_uid_incomplete},
                      {"sak_iso14443_4", uid::sak_iso14443_4},
                      {"nvb_none_known", uid::nvb_none_known}};
    out["classic"] = {{"small_sector_count", classic::small_sector_count},
                      {"small_sector_blocks", classic::small_sector_blocks},
                      {"large_sector_blocks", classic::large_sector_blocks},
                      {"key_size", classic::key_size},
                      {"trailer_key_a", classic::trailer_key_a},
                      {"trailer_key_b", classic::trailer_key_b}};
    for (const auto& s : statuses)
        out["statuses"].push_back({{"value", s.value}, {"name", s.name}, {"text", TALVEX_status_text(s.value)}});
    ordered_json masking;
    masking["data_offset"] = key_frames::data_offset;
    masking["shc1102_key_page"] = key_frames::shc1102_key_page;
    masking["hide_check_byte"] = true;
    for (const auto& rule : key_frames::rules) {
        const char* when = rule.when == key_frames::When::Always         ? "always"
                           : rule.when == key_frames::When::TrailerBlock ? "trailer_block"
                                                                         : "key_page";
        masking["rules"].push_back({{"code", rule.code},
                                    {"reply", rule.reply},
                                    {"when", when},
                                    {"at", rule.at},
                                    {"hides", rule.hides == key_frames::Hides::Key ? "key" : "trailer_keys"},
                                    {"from", rule.from},
                                    {"size", rule.size}});
    }
    out["key_masking"] = masking;
    return out;
}

std::string csharp_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string csharp() {
    const auto m = model();
    std::string out = std::string("// ") + notice + ".\n";
    out +=
        "namespace Talvex\n{\n    /// <summary>The card rules' rows: card types, cascade codes, results and their "
        "texts.</summary>\n";
    out += "    public static class CardModel\n    {\n";
    out += "        public sealed class CardTypeRow\n        {\n";
    out +=
        "            public string Id, Name, Kind;\n            public byte[] Saks;\n            public ushort Atqa;\n";
    out += "            public int UidLength, MemoryBytes;\n            public bool Iso14443_4;\n        }\n\n";
    out += "        /// <summary>The results of talvex.h.</summary>\n        public static class Status\n        {\n";
    for (const auto& s : m["statuses"]) {
        std::string name;
        bool upper = true;
        for (const char c : s["name"].get<std::string>()) {
            if (c == '_') {
                upper = true;
                continue;
            }
            name += upper ? static_cast<char>(c - 'a' + 'A') : c;
            upper = false;
        }
        out += "            public const byte " + name + " = " + std::to_string(s["value"].get<int>()) + ";\n";
    }
    out += "        }\n\n";
    out += "        public const byte CascadeTag = " + std::to_string(uid::cascade_tag) + ";\n";
    out += "        public const byte SakUidIncomplete = " + std::to_string(uid::sak_uid_incomplete) + ";\n";
    out += "        public const byte NvbNoneKnown = " + std::to_string(uid::nvb_none_known) + ";\n";
    out += "        public static readonly byte[] SelectCodes = { ";
    for (std::size_t i = 0; i < uid::select_codes.size(); ++i)
        out += (i ? ", " : "") + std::to_string(uid::select_codes[i]);
    out += " };\n\n        public static readonly CardTypeRow[] CardTypes =\n        {\n";
    for (const auto& r : m["card_types"]) {
        std::string saks;
        for (const auto& s : r["saks"]) saks += (saks.empty() ? "" : ", ") + std::to_string(s.get<int>());
        out += "            new CardTypeRow { Id = " + csharp_string(r["id"].get<std::string>()) +
               ", Name = " + csharp_string(r["name"].get<std::string>()) +
               ", Kind = " + csharp_string(r["kind"].get<std::string>()) + ", Saks = new byte[] { " + saks +
               " }, Atqa = " + std::to_string(r["atqa"].get<int>()) +
               ", UidLength = " + std::to_string(r["uid_length"].get<int>()) +
               ", MemoryBytes = " + std::to_string(r["memory_bytes"].get<int>()) +
               ", Iso14443_4 = " + (r["iso14443_4"].get<bool>() ? "true" : "false") + " },\n";
    }
    out += "        };\n\n        /// <summary>What a result means; null for a value that is none of them.</summary>\n";
    out +=
        "        public static string StatusText(byte result)\n        {\n            switch (result)\n            {\n";
    for (const auto& s : m["statuses"])
        out += "                case " + std::to_string(s["value"].get<int>()) + ": return " +
               csharp_string(s["text"].get<std::string>()) + ";\n";
    out += "                default: return null;\n            }\n        }\n    }\n}\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string_view(argv[1]) != "json" && std::string_view(argv[1]) != "csharp")) {
        std::cerr << "usage: card_model json|csharp FILE\n";
        return 2;
    }
    std::ofstream file(argv[2], std::ios::binary);
    file << (std::string_view(argv[1]) == "json" ? model().dump(2) + "\n" : csharp());
    file.close();
    if (!file) {
        std::cerr << "card_model: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
