#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cardrules/ndef.hpp"
#include "cases.hpp"

namespace cardrules::ndef {
namespace {

using cardrules_test::bytes_of;
using cardrules_test::Json;

std::string hex_of(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// The URI identifier codes, as the URI record type definition lists them.
TEST(NdefUri, PrefixTableAsPublished) {
    const char* published[] = {
        "",
        "http://www.",
        "https://www.",
        "http://",
        "https://",
        "tel:",
        "mailto:",
        "ftp://anonymous:anonymous@",
        "ftp://ftp.",
        "ftps://",
        "sftp://",
        "smb://",
        "nfs://",
        "ftp://",
        "dav://",
        "news:",
        "telnet://",
        "imap:",
        "rtsp://",
        "urn:",
        "pop:",
        "sip:",
        "sips:",
        "tftp:",
        "btspp://",
        "btl2cap://",
        "btgoep://",
        "tcpobex://",
        "irdaobex://",
        "file://",
        "urn:epc:id:",
        "urn:epc:tag:",
        "urn:epc:pat:",
        "urn:epc:raw:",
        "urn:epc:",
        "urn:nfc:",
    };
    const auto table = uri_prefixes();
    ASSERT_EQ(table.size(), std::size(published));
    for (std::size_t code = 0; code < table.size(); ++code) EXPECT_EQ(table[code], published[code]) << code;
}

TEST(NdefUri, EveryPrefixIsChosenAndSpelledBack) {
    const auto table = uri_prefixes();
    for (std::size_t code = 1; code < table.size(); ++code) {
        const std::string uri = std::string(table[code]) + "x";
        const Record r = uri_record(uri);
        ASSERT_EQ(r.payload.size(), 2u) << uri;
        EXPECT_EQ(r.payload[0], code) << uri;
        EXPECT_EQ(decode_uri(r)->full(), uri);
    }
    // Codes past the table add nothing to the URI.
    const Record rfu{Tnf::WellKnown, {'U'}, {}, {0x24, 'a', ':', 'b'}};
    EXPECT_EQ(decode_uri(rfu)->full(), "a:b");
}

Record record_of_case(const Json& described) {
    if (described.contains("uri")) return uri_record(described["uri"].get<std::string>());
    if (described.contains("text"))
        return text_record(described["text"].get<std::string>(), described["language"].get<std::string>(),
                           described["encoding"] == "utf-16" ? TextEncoding::Utf16 : TextEncoding::Utf8)
            .value();
    if (described.contains("mime"))
        return mime_record(described["mime"].get<std::string>(), bytes_of(described["payload"]));
    if (described.contains("external"))
        return external_record(described["external"].get<std::string>(), bytes_of(described["payload"]));
    if (described.contains("absolute_uri")) return absolute_uri_record(described["absolute_uri"].get<std::string>());
    if (described.contains("smart_poster")) {
        std::vector<Text> titles;
        for (const auto& t : described["titles"]) titles.push_back({t["language"], t["text"], TextEncoding::Utf8});
        return smart_poster_record(described["smart_poster"].get<std::string>(), titles).value();
    }
    EXPECT_TRUE(described.contains("empty")) << described.dump();
    return empty_record();
}

void expect_record_matches(const Record& r, const Json& expected) {
    const std::string label = expected.dump();
    EXPECT_EQ(static_cast<int>(r.tnf), expected["tnf"].get<int>()) << label;
    EXPECT_EQ(hex_of(r.type), expected["type"].get<std::string>()) << label;
    EXPECT_EQ(hex_of(r.id), expected["id"].get<std::string>()) << label;
    EXPECT_EQ(hex_of(r.payload), expected["payload"].get<std::string>()) << label;
    EXPECT_EQ(kind_of(r), expected["kind"].get<std::string>()) << label;
    if (expected["kind"] == "uri") {
        EXPECT_EQ(decode_uri(r)->full(), expected["uri"].get<std::string>()) << label;
    }
    if (expected["kind"] == "text") {
        const auto text = decode_text(r);
        ASSERT_TRUE(text) << text.error().reason;
        EXPECT_EQ(text->text, expected["text"].get<std::string>()) << label;
        EXPECT_EQ(text->language, expected["language"].get<std::string>()) << label;
        EXPECT_EQ(text->encoding == TextEncoding::Utf16, expected["encoding"] == "utf-16") << label;
    }
    if (expected["kind"] == "smart_poster") {
        const auto poster = decode_smart_poster(r);
        ASSERT_TRUE(poster) << poster.error().reason;
        EXPECT_EQ(poster->uri.full(), expected["uri"].get<std::string>());
        ASSERT_EQ(poster->titles.size(), expected["titles"].size());
        for (std::size_t i = 0; i < poster->titles.size(); ++i) {
            EXPECT_EQ(poster->titles[i].text, expected["titles"][i]["text"].get<std::string>());
            EXPECT_EQ(poster->titles[i].language, expected["titles"][i]["language"].get<std::string>());
        }
    }
}

TEST(NdefMessage, CasesFileDecodes) {
    const auto cases = cardrules_test::load_cases("ndef.json");
    ASSERT_FALSE(cases["decode"].empty());
    for (const auto& c : cases["decode"]) {
        const auto message = decode_message(bytes_of(c["bytes"]));
        if (c.contains("error")) {
            ASSERT_FALSE(message) << c["note"];
            EXPECT_FALSE(message.error().reason.empty());
            if (c["error"].is_string()) {
                EXPECT_NE(std::string(message.error().reason).find(c["error"].get<std::string>()), std::string::npos)
                    << message.error().reason;
            }
            continue;
        }
        ASSERT_TRUE(message) << c["note"] << ": " << message.error().reason << " at " << message.error().offset;
        ASSERT_EQ(message->size(), c["records"].size()) << c["note"];
        for (std::size_t i = 0; i < message->size(); ++i) expect_record_matches((*message)[i], c["records"][i]);
    }
}

TEST(NdefMessage, CasesFileEncodes) {
    const auto cases = cardrules_test::load_cases("ndef.json");
    ASSERT_FALSE(cases["encode"].empty());
    for (const auto& c : cases["encode"]) {
        Message message;
        for (const auto& record : c["records"]) message.push_back(record_of_case(record));
        const Bytes bytes = encode_message(message);
        EXPECT_EQ(hex_of(bytes), c["bytes"].get<std::string>()) << c["records"].dump();
        const auto back = decode_message(bytes);
        ASSERT_TRUE(back) << back.error().reason;
        EXPECT_EQ(*back, message);
    }
}

TEST(NdefMessage, LongRecordsIdsAndEmptyMessages) {
    const Bytes big(300, 0x5A);
    const Message message{mime_record("application/octet-stream", big),
                          Record{Tnf::WellKnown, {'U'}, {'i', 'd'}, {0x00, 'x'}}};
    const Bytes bytes = encode_message(message);
    // First record long (SR clear, 4-byte length 0x0000012C), second short with an ID.
    EXPECT_EQ(bytes[0], 0x82);
    EXPECT_EQ(bytes[1], 24);
    EXPECT_EQ((Bytes{bytes.begin() + 2, bytes.begin() + 6}), (Bytes{0x00, 0x00, 0x01, 0x2C}));
    const std::size_t second = 6 + 24 + 300;
    EXPECT_EQ(bytes[second], 0x59);
    const auto back = decode_message(bytes);
    ASSERT_TRUE(back) << back.error().reason;
    EXPECT_EQ(*back, message);
    EXPECT_EQ(encode_message({}), (Bytes{0xD0, 0x00, 0x00}));
}

TEST(NdefMessage, ChunkedRecordsAreRefusedWithTheReason) {
    const auto chunked = decode_message(Bytes{0xB1, 0x01, 0x01, 'T', 0x02, 0x56, 0x01, 0x00, 0x01, 'x'});
    ASSERT_FALSE(chunked);
    EXPECT_NE(std::string(chunked.error().reason).find("chunk"), std::string::npos);
    EXPECT_EQ(chunked.error().offset, 0u);
}

// Hostile input: every prefix of a valid message but the whole is refused, and random bytes
// never read outside what they were given (checked under the sanitizers).
TEST(NdefMessage, TruncationsAndNoiseAreRefusedNotFollowed) {
    const Message message{uri_record("https://example.com/a"), text_record("b", "en").value(),
                          smart_poster_record("tel:1", {{"en", "c", TextEncoding::Utf8}}).value()};
    const Bytes bytes = encode_message(message);
    for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_message(std::span(bytes).first(n))) << n;
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        Bytes noise(random() % 40);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        if (!noise.empty() && round % 2) noise[0] = static_cast<std::uint8_t>(0xC0 | (noise[0] & 0x1F));
        const auto decoded = decode_message(noise);
        if (!decoded) continue;
        for (const Record& r : *decoded) {
            (void)decode_uri(r);
            (void)decode_text(r);
            (void)decode_smart_poster(r);
        }
        EXPECT_EQ(encode_message(*decoded).size() <= noise.size() + 3 * decoded->size(), true);
    }
}

TEST(NdefText, EncodingsLanguagesAndMalformedText) {
    const auto utf16 = text_record("a\xF0\x9F\x98\x80", "fr", TextEncoding::Utf16);
    ASSERT_TRUE(utf16);
    // Status byte 0x82, "fr", then 'a' and the surrogate pair D83D DE00.
    EXPECT_EQ(utf16->payload, (Bytes{0x82, 'f', 'r', 0x00, 'a', 0xD8, 0x3D, 0xDE, 0x00}));
    EXPECT_EQ(decode_text(*utf16)->text, "a\xF0\x9F\x98\x80");
    EXPECT_FALSE(text_record("x", std::string(64, 'a')));
    EXPECT_FALSE(text_record("\xC3", "en"));
    EXPECT_FALSE(text_record("x", "e n"));
    const Record bad_utf8{Tnf::WellKnown, {'T'}, {}, {0x02, 'e', 'n', 0xC0, 0x80}};
    EXPECT_FALSE(decode_text(bad_utf8));
    const Record lone_surrogate{Tnf::WellKnown, {'T'}, {}, {0x82, 'e', 'n', 0xDC, 0x00}};
    EXPECT_FALSE(decode_text(lone_surrogate));
    const Record odd_utf16{Tnf::WellKnown, {'T'}, {}, {0x82, 'e', 'n', 0x00}};
    EXPECT_FALSE(decode_text(odd_utf16));
    const Record language_too_long{Tnf::WellKnown, {'T'}, {}, {0x05, 'e', 'n'}};
    EXPECT_FALSE(decode_text(language_too_long));
    EXPECT_FALSE(decode_text(Record{Tnf::WellKnown, {'T'}, {}, {}}));
    EXPECT_FALSE(decode_text(uri_record("tel:1")));
}

TEST(NdefSmartPoster, NeedsExactlyOneUri) {
    const Record no_uri{Tnf::WellKnown, {'S', 'p'}, {}, encode_message({text_record("t", "en").value()})};
    EXPECT_FALSE(decode_smart_poster(no_uri));
    const Record two_uris{Tnf::WellKnown, {'S', 'p'}, {}, encode_message({uri_record("tel:1"), uri_record("tel:2")})};
    EXPECT_FALSE(decode_smart_poster(two_uris));
    const Record action{Tnf::WellKnown,
                        {'S', 'p'},
                        {},
                        encode_message({uri_record("tel:1"), Record{Tnf::WellKnown, {'a', 'c', 't'}, {}, {0x01}},
                                        Record{Tnf::WellKnown, {'s'}, {}, {0x00, 0x00, 0x01, 0x00}}})};
    const auto poster = decode_smart_poster(action);
    ASSERT_TRUE(poster);
    EXPECT_EQ(poster->action, 1);
    EXPECT_EQ(poster->size, 256u);
    EXPECT_EQ(poster->records.size(), 3u);
    EXPECT_FALSE(decode_smart_poster(Record{Tnf::WellKnown, {'S', 'p'}, {}, {0xD1, 0x01}}));
}

TEST(NdefTlv, CasesFile) {
    const auto cases = cardrules_test::load_cases("ndef.json");
    for (const auto& c : cases["tlv"]) {
        const auto message = find_message(bytes_of(c["area"]));
        if (c.contains("error")) {
            EXPECT_FALSE(message) << c["note"];
            continue;
        }
        ASSERT_TRUE(message) << c["note"] << ": " << message.error().reason;
        EXPECT_EQ(hex_of(*message), c["message"].get<std::string>()) << c["note"];
    }
}

TEST(NdefTlv, LengthFormsAndControlTlvs) {
    const Bytes short_value(254, 0x11), long_value(255, 0x22);
    const auto short_tlv = encode_tlv(0x03, short_value);
    EXPECT_EQ((Bytes{short_tlv->begin(), short_tlv->begin() + 2}), (Bytes{0x03, 0xFE}));
    const auto long_tlv = encode_tlv(0x03, long_value);
    EXPECT_EQ((Bytes{long_tlv->begin(), long_tlv->begin() + 4}), (Bytes{0x03, 0xFF, 0x00, 0xFF}));
    EXPECT_EQ(long_tlv->size(), 4u + 255);
    EXPECT_FALSE(encode_tlv(0x03, Bytes(0xFFFF)));
    const auto area = encode_message_area(Bytes{0xD0, 0x00, 0x00});
    EXPECT_EQ(*area, (Bytes{0x03, 0x03, 0xD0, 0x00, 0x00, 0xFE}));

    const auto tlvs = decode_tlvs(Bytes{0x01, 0x03, 0xA0, 0x10, 0x44, 0x02, 0x03, 0x2A, 0x00, 0x02, 0xFE, 0x03, 0x00});
    ASSERT_TRUE(tlvs);
    ASSERT_EQ(tlvs->size(), 2u);
    EXPECT_EQ((*tlvs)[0].offset, 2u);
    // Lock control A0 10 44: page 10, byte 0, 16 lock bits, 16 bytes per bit, 16-byte pages.
    const auto lock = decode_control((*tlvs)[0].value);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->page_address, 0x0A);
    EXPECT_EQ(lock->size, 16u);
    EXPECT_EQ(lock->bytes_locked_per_bit_log2, 4);
    EXPECT_EQ(lock->byte_address(), 0x0Au * 16);
    // Memory control 2A 00 02: page 2, byte 10, 256 reserved bytes, 4-byte pages.
    const auto memory = decode_control((*tlvs)[1].value);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->size, 256u);
    EXPECT_EQ(memory->byte_address(), 2u * 4 + 10);
    EXPECT_FALSE(decode_control(Bytes{0x01, 0x02}));
}

TEST(NdefType2, CasesFileAndEncoding) {
    const auto cases = cardrules_test::load_cases("ndef.json");
    for (const auto& c : cases["type2_container"]) {
        const auto cc = decode_type2_container(bytes_of(c["page"]));
        if (c.contains("error")) {
            EXPECT_FALSE(cc) << c["note"];
            continue;
        }
        ASSERT_TRUE(cc) << cc.error().reason;
        EXPECT_EQ(cc->version, std::stoul(c["version"].get<std::string>(), nullptr, 16));
        EXPECT_EQ(cc->data_area_size, c["data_area_size"].get<std::size_t>());
        EXPECT_EQ(cc->read_access, c["read_access"].get<int>());
        EXPECT_EQ(cc->write_access, c["write_access"].get<int>());
        const auto encoded = encode_type2_container(*cc);
        EXPECT_EQ(hex_of(Bytes(encoded.begin(), encoded.end())), c["page"].get<std::string>());
    }
    EXPECT_FALSE(decode_type2_container(Bytes{0xE1, 0x10, 0x06, 0x0F})->writable());
}

TEST(NdefType4, CasesFileAndEncoding) {
    const auto cases = cardrules_test::load_cases("ndef.json");
    for (const auto& c : cases["type4_container"]) {
        const auto cc = decode_type4_container(bytes_of(c["file"]));
        if (c.contains("error")) {
            EXPECT_FALSE(cc) << c["note"];
            continue;
        }
        ASSERT_TRUE(cc) << c["file"] << ": " << cc.error().reason;
        EXPECT_EQ(cc->version, std::stoul(c["version"].get<std::string>(), nullptr, 16));
        EXPECT_EQ(cc->max_read, c["max_read"].get<int>());
        EXPECT_EQ(cc->max_write, c["max_write"].get<int>());
        EXPECT_EQ(cc->ndef_file.file_id, std::stoul(c["file_id"].get<std::string>(), nullptr, 16));
        EXPECT_EQ(cc->ndef_file.max_size, c["max_size"].get<std::uint32_t>());
        EXPECT_EQ(cc->ndef_file.read_access, c["read_access"].get<int>());
        EXPECT_EQ(cc->ndef_file.write_access, c["write_access"].get<int>());
        EXPECT_EQ(hex_of(encode_type4_container(*cc)), c["file"].get<std::string>());
    }
}

TEST(NdefType4, MessageOfTheNdefFile) {
    EXPECT_EQ(*message_of_type4_file(Bytes{0x00, 0x03, 0xD0, 0x00, 0x00, 0xAA}), (Bytes{0xD0, 0x00, 0x00}));
    EXPECT_TRUE(message_of_type4_file(Bytes{0x00, 0x00})->empty());
    EXPECT_FALSE(message_of_type4_file(Bytes{0x00, 0x04, 0xD0, 0x00, 0x00}));
    EXPECT_FALSE(message_of_type4_file(Bytes{0x00}));
}

}  // namespace
}  // namespace cardrules::ndef
