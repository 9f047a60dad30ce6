// Lists the cards in the reader's field and prints the NDEF message of each card that holds one:
// the C++ client library in one page.
//
//   ndef_reader            uses the link PELLAM_LINK names (the emulated reader by default)
#include <iostream>

#include <talvex/client.hpp>

namespace ndef = cardrules::ndef;

namespace {

// One line per record: its kind and, where it has one, what it says.
void print_message(const talvex::Bytes& bytes) {
    const auto message = ndef::decode_message(bytes);
    if (!message) {
        std::cout << "    malformed message: " << message.error().reason << '\n';
        return;
    }
    for (const auto& record : *message) {
        std::cout << "    " << ndef::kind_of(record);
        if (const auto uri = ndef::decode_uri(record)) std::cout << ' ' << uri->full();
        if (const auto text = ndef::decode_text(record)) std::cout << " [" << text->language << "] " << text->text;
        std::cout << '\n';
    }
}

}  // namespace

int main() {
    try {
        talvex::Reader reader;
        std::cout << "library " << talvex::Reader::library_version() << ", reader " << reader.identity() << '\n';
        const auto scan = talvex::scan(reader);
        for (const auto& card : scan.cards) {
            std::cout << card.uid_hex() << "  " << card.description() << '\n';
            try {
                print_message(talvex::read_ndef(reader, card).message);
            } catch (const talvex::CardError& e) {
                std::cout << "    " << e.what() << '\n';  // no NDEF on this card: not a failure
            }
        }
        if (!scan.complete) std::cout << "the scan stopped early: " << scan.stopped << '\n';
        return 0;
    } catch (const talvex::Error& e) {
        std::cerr << "ndef_reader: " << e.what() << '\n';
        return 1;
    }
}
