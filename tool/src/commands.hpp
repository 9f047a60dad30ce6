// The subcommands. Each registers itself on the application and, when it is the one given,
// leaves in `run` the work to do once the command line has been parsed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <talvex/client.hpp>

#include <CLI/CLI.hpp>

#include "context.hpp"
#include "reader.hpp"

namespace talvex_tool {

using Run = std::function<void()>;

void add_image_commands(CLI::App& app, Context& ctx, Run& run);       // dump, restore
void add_block_commands(CLI::App& app, Context& ctx, Run& run);       // read, write, value, keys
void add_reader_commands(CLI::App& app, Context& ctx, Run& run);      // info, scan, apdu, ndef, eeprom, beep, led
void add_tool_commands(CLI::App& app, Context& ctx, Run& run);        // completion
void add_trace_commands(CLI::App& app, Context& ctx, Run& run);       // trace show, without a reader
void add_convert_command(CLI::App& app, Context& ctx, Run& run);      // convert, without a reader
void add_ndef_write_command(CLI::App& ndef, Context& ctx, Run& run);  // ndef write
void add_key_list_commands(CLI::App& app, Context& ctx, Run& run);    // keys merge, after "keys"
void add_diff_commands(CLI::App& app, Context& ctx, Run& run);        // diff, merge: images, no reader
void add_access_command(CLI::App& app, Context& ctx, Run& run);       // access: the access-bit calculator
void add_ui_command(CLI::App& app, Context& ctx, Run& run);           // ui, the workbench (workbench/)

// The cards that hold an NDEF message, in the order a command without --uid looks for them.
inline const std::vector<std::vector<CardKind>> ndef_cards{{CardKind::Classic, CardKind::Page, CardKind::Iso14443_4}};

// The NDEF message of a card: a Classic card's through its application directory, a page card's
// after its capability container, a Type 4 card's NDEF file; with the card, its type known.
struct CardNdef {
    CardInfo card;
    Bytes message;
};
CardNdef read_card_ndef(Context& ctx, const Target& target);

// Options shared by the commands that authenticate to a Classic card.
void add_key_options(CLI::App& command, Context& ctx);
void add_uid_option(CLI::App& command, Context& ctx);

// What a dump may know before it starts: each sector's keys from a key map file (--key-map: the
// text form or a proxmark3 -key.bin) and from the trailers of an image (--keys-from), the file's
// keys winning. Empty when neither is given.
talvex::KeyMap dump_key_map(const std::string& map_file, const std::string& image_file);
// Adds the keys a dump found, those not yet in it, to the end of a user's key list (--save-keys),
// in the file's own syntax and leaving every line already there as it was; creates the file
// (private) when there is none. How many keys were added.
std::size_t save_found_keys(const std::string& file, const std::vector<talvex::SectorDump>& sectors);

}  // namespace talvex_tool
