// read, write, value and keys: one block, page or sector at a time.
#include <cardrules/access.hpp>
#include <cardrules/classic.hpp>
#include <talvex/client.hpp>

#include "access.hpp"
#include "command_line.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "keys.hpp"
#include "reader.hpp"

namespace talvex_tool {

Json card_json(const CardInfo& card);

namespace {

namespace classic = cardrules::classic;

struct BlockOptions {
    std::string block, data, amount, destination, shc_key, new_key_a, new_key_b, sector;
    std::string operation;
    bool force = false;
};

// A Classic card when there is one, as the block numbers are most often meant for it.
const std::vector<std::vector<CardKind>> block_cards{{CardKind::Classic}, {CardKind::Page, CardKind::Shc1102}};

Action block_action(Action::Verb verb, std::size_t block) {
    return Action::on_block(verb, block, classic::sector_of_block(block));
}

std::size_t parse_block(const std::string& text, const CardInfo& card) {
    const bool is_classic = kind_of(card) == CardKind::Classic;
    const std::size_t last = is_classic                           ? classic::trailer_block(classic_sectors(card) - 1)
                             : kind_of(card) == CardKind::Shc1102 ? talvex::Shc1102Card::pages - 1
                                                                  : 255;
    return static_cast<std::size_t>(parse_number(text, is_classic ? "BLOCK" : "PAGE", 0, static_cast<long long>(last)));
}

// The Classic card of the client library, as the target has it; its failures as the tool's.
talvex::ClassicCard open_classic(const Target& target) {
    try {
        return talvex::ClassicCard(client_reader(), target.client(), target.selection);
    } catch (const talvex::Error& e) {
        rethrow_client_error(e);
    }
}

// A page card's family, found in the session the target opens, which stays open for the job.
CardInfo page_card_of(const Target& target, const std::optional<std::array<std::uint8_t, 16>>& first_read = {}) {
    if (target.card.family || kind_of(target.card) != CardKind::Page) return target.card;
    if (target.selection == talvex::Selection::Activate) {
        try {
            client_reader().activate(target.card.uid);
        } catch (const talvex::Error& e) {
            rethrow_client_error(e);
        }
    }
    return with_family_selected(target.card, first_read);
}

// Runs `op` on the sector authenticated with key A, then with key B when the card refuses key A
// access (a refusal leaves the card selected again, unauthenticated). The keys are tried as the
// client library orders them: the one that opened the sector last time first. A sector already
// open is used as it is, first with the key type that opened it: one authentication a job.
template <class Op>
void with_any_key(talvex::ClassicCard& card, const talvex::KeyDictionary& keys, std::size_t sector, Action action,
                  Op&& op) {
    std::optional<std::pair<std::uint8_t, KeyType>> refused;
    const auto now = card.authenticated();
    const bool b_first = now && now->first == sector && now->second == KeyType::B;
    for (const KeyType type : {b_first ? KeyType::B : KeyType::A, b_first ? KeyType::A : KeyType::B}) {
        try {
            if (card.authenticated() != std::pair{sector, type} && !card.authenticate(sector, type, keys)) continue;
        } catch (const talvex::Error& e) {
            fail(e, Action::on_sector(Action::Authenticate, sector, type));
        }
        action.key = type;
        try {
            op();
            return;
        } catch (const talvex::AccessDenied& e) {
            refused = {*e.status(), type};
        } catch (const talvex::Error& e) {
            fail(e, action);
        }
    }
    if (!refused)
        throw ToolError(exit_refused,
                        fmt::format("no key found for sector {}: give it with --key HEX or --keys FILE", sector));
    action.key = refused->second;
    fail(refused->first, action);
}

void read_command(Context& ctx, const BlockOptions& o) {
    const auto keys = ctx.candidates();
    ctx.open();
    struct Read {
        CardInfo card;
        std::size_t block;
        Bytes data;
    };
    const auto read = on_card(block_cards, ctx.uid(), SoleCheck::AfterJob, [&](const Target& target) {
        Read r{target.card, parse_block(o.block, target.card), {}};
        if (kind_of(r.card) == CardKind::Classic) {
            auto classic_card = open_classic(target);
            with_any_key(classic_card, keys, classic::sector_of_block(r.block), block_action(Action::Read, r.block),
                         [&] {
                             const auto b = classic_card.read_block(r.block);
                             r.data.assign(b.begin(), b.end());
                         });
            return r;
        }
        try {
            if (kind_of(r.card) == CardKind::Shc1102) {
                const auto page =
                    talvex::Shc1102Card(client_reader(), target.client(), target.selection).read_page(r.block);
                r.data.assign(page.begin(), page.end());
            } else {
                const auto pages =
                    talvex::PageCard(client_reader(), target.client(), target.selection).read_pages(r.block);
                r.data.assign(pages.begin(), pages.begin() + 4);
                // The card's type, from this read when it is that of pages 0 to 3.
                if (target.selection == talvex::Selection::AlreadySelected)
                    r.card = with_family_selected(r.card, r.block == 0 ? std::optional(pages) : std::nullopt);
            }
        } catch (const talvex::Error& e) {
            fail(e, Action::on_page(Action::Read, r.block));
        }
        return r;
    });
    ctx.out["card"] = card_json(read.card);
    ctx.out[kind_of(read.card) == CardKind::Classic ? "block" : "page"] = read.block;
    ctx.out["data"] = to_hex(read.data);
    ctx.print("{:3}  {}\n", read.block, hex_line(read.data));
}

// The card keeps, without a word, the parts of a trailer that the key used may not write: the
// new key A must open the sector and show the access bits written (and key B, where they make
// it readable), or the write is not reported done.
void check_trailer_taken(talvex::ClassicCard& card, std::size_t sector, const talvex::Block& written) {
    const KeyType used = card.authenticated()->second;
    const std::size_t block = classic::trailer_block(sector);
    talvex::ClassicKey key_a{};
    std::copy_n(written.begin(), key_a.size(), key_a.begin());
    bool taken = false;
    try {
        if (card.authenticate(sector, KeyType::A, key_a)) {
            const auto now = card.read_block(block);
            const auto conditions = cardrules::access::decode(std::span<const std::uint8_t, 3>(written.data() + 6, 3));
            const std::size_t shown = conditions && cardrules::access::key_b_readable((*conditions)[3]) ? 16 : 10;
            taken = std::equal(now.begin() + 6, now.begin() + static_cast<std::ptrdiff_t>(shown), written.begin() + 6);
        }
    } catch (const talvex::Error& e) {
        fail(e, block_action(Action::Read, block));
    }
    if (!taken)
        throw ToolError(exit_refused, fmt::format("sector {}: the card kept part of its trailer, as the access "
                                                  "conditions do not let key {} write all of it",
                                                  sector, key_name(used)));
}

void write_command(Context& ctx, const BlockOptions& o) {
    const auto keys = ctx.candidates();
    const Bytes data = parse_hex_argument(o.data, "HEX");
    ctx.open();
    struct Written {
        CardInfo card;
        std::size_t block;
    };
    const auto done = on_card(block_cards, ctx.uid(), SoleCheck::BeforeJob, [&](const Target& target) {
        Written w{target.card, parse_block(o.block, target.card)};
        const std::size_t block = w.block;
        if (kind_of(w.card) == CardKind::Classic) {
            if (data.size() != 16) usage_error(fmt::format("a block holds 16 bytes; HEX has {}", data.size()));
            if (block == 0) usage_error("block 0 holds the UID and manufacturer data and cannot be written");
            const std::size_t sector = classic::sector_of_block(block);
            const bool trailer = classic::is_trailer(block);
            if (trailer) {
                const std::span<const std::uint8_t, 3> bits(data.data() + 6, 3);
                const auto why = cardrules::access::lockout_reason(bits);
                if (!cardrules::access::decode(bits))
                    usage_error(fmt::format(
                        "bytes 6 to 8 are inconsistent access bits, which would lock sector {} for good", sector));
                if (!o.force)
                    usage_error(fmt::format(
                        "block {} is the trailer of sector {}: writing keys and access bits needs --force{}", block,
                        sector, why ? fmt::format(", and these would brick the sector: {}", *why) : std::string()));
            }
            talvex::Block b{};
            std::copy(data.begin(), data.end(), b.begin());
            auto classic_card = open_classic(target);
            // --force is the user's word that a trailer fixing its conditions for good (the card
            // rules' lockout_reason) is meant; inconsistent bits, which lock the sector outright,
            // were refused above.
            with_any_key(classic_card, keys, sector, block_action(Action::Write, block), [&] {
                if (trailer)
                    classic_card.write_trailer(sector, talvex::Trailer::from(b), talvex::LockPolicy::Allow);
                else
                    classic_card.write_block(block, b);
            });
            if (trailer) check_trailer_taken(classic_card, sector, b);
            return w;
        }
        if (data.size() != 4) usage_error(fmt::format("a page holds 4 bytes; HEX has {}", data.size()));
        const bool shc = kind_of(w.card) == CardKind::Shc1102;
        if (!shc && (block == 2 || block == 3) && !o.force)
            usage_error(fmt::format(
                "page {} holds lock or one-time bits that can never be cleared: writing it needs --force", block));
        talvex::Page page{};
        std::copy(data.begin(), data.end(), page.begin());
        std::optional<std::array<std::uint8_t, 4>> shc_key;
        if (shc) {
            const auto key = parse_hex(o.shc_key);
            if (!key || key->size() != 4)
                usage_error("an SHC1102 card is written after authenticating with --shc-key (8 hex digits)");
            shc_key.emplace();
            std::copy(key->begin(), key->end(), shc_key->begin());
        }
        const Action action = Action::on_page(Action::Write, block);
        try {
            if (shc) {
                talvex::Shc1102Card shc_card(client_reader(), target.client(), target.selection);
                if (!shc_card.authenticate(*shc_key)) {
                    ToolError error(exit_refused, "the SHC1102 card refused the key given by --shc-key");
                    error.status = talvex::status::auth_failed;
                    throw error;
                }
                shc_card.write_page(block, page);
            } else {
                // The type is found in the session of the write; pages 2 and 3 need --force, asked
                // for above.
                const bool typed = w.card.family.has_value();
                w.card = page_card_of(target);
                talvex::PageCard(client_reader(), client_card(w.card),
                                 typed ? target.selection : talvex::Selection::AlreadySelected)
                    .write_page(block, page, o.force ? talvex::LockPolicy::Allow : talvex::LockPolicy::Refuse);
            }
        } catch (const talvex::Error& e) {
            fail(e, action);
        }
        return w;
    });
    ctx.out["card"] = card_json(done.card);
    ctx.out[kind_of(done.card) == CardKind::Classic ? "block" : "page"] = done.block;
    ctx.print("{} {} written\n", kind_of(done.card) == CardKind::Classic ? "block" : "page", done.block);
}

std::int32_t read_value(talvex::ClassicCard& card, const talvex::KeyDictionary& keys, std::size_t block) {
    std::optional<std::int32_t> value;
    with_any_key(card, keys, classic::sector_of_block(block), block_action(Action::Read, block), [&] {
        try {
            value = card.read_value(block);
        } catch (const talvex::ValueFormatError& e) {
            if (e.status()) throw;  // the reader's word, not the format of what was read
        }
    });
    if (!value)
        throw ToolError(exit_refused,
                        fmt::format("block {} is not a value block (value, its complement, value, address): "
                                    "format it with 'talvex value set {} N'",
                                    block, block));
    return *value;
}

std::size_t value_block(const BlockOptions& o, const CardInfo& card) {
    const std::size_t block = parse_block(o.block, card);
    if (block == 0 || classic::is_trailer(block)) usage_error(fmt::format("block {} cannot hold a value", block));
    return block;
}

// value set, inc, dec and restore on the card found: they run once, after the card is known to be
// the one meant.
void value_on(Context& ctx, const BlockOptions& o, const talvex::KeyDictionary& keys, const Target& found) {
    const CardInfo& card = found.card;
    const std::size_t block = value_block(o, card);
    auto purse = open_classic(found);
    ctx.out["card"] = card_json(card);
    ctx.out["block"] = block;
    const std::size_t sector = classic::sector_of_block(block);
    if (o.operation == "set") {
        if (o.amount.empty()) usage_error("value set needs the value N");
        const auto v = static_cast<std::int32_t>(parse_number(o.amount, "N", INT32_MIN, INT32_MAX));
        with_any_key(purse, keys, sector, block_action(Action::Write, block), [&] { purse.write_value(block, v); });
        ctx.out["value"] = v;
        ctx.print("block {}: set to {}\n", block, v);
        return;
    }

    // Increment, decrement and restore are not safe to repeat, and the library resends a frame
    // whose reply was lost: the value is read before and after so that what happened is known.
    std::size_t target = block;
    std::int32_t amount = 0;
    Action::Verb verb = Action::Restore;
    if (o.operation == "restore") {
        if (!o.amount.empty()) target = parse_block(o.amount, card);
        if (classic::sector_of_block(target) != sector || classic::is_trailer(target))
            usage_error(fmt::format("the value of block {} can go to a block of sector {} only", block, sector));
    } else {
        if (o.amount.empty()) usage_error(fmt::format("value {} needs the amount N", o.operation));
        amount = static_cast<std::int32_t>(parse_number(o.amount, "N", 0, INT32_MAX));
        verb = o.operation == "inc" ? Action::Increment : Action::Decrement;
    }
    // A restore may go to a block that holds no value yet.
    std::optional<std::int32_t> before;
    try {
        before = read_value(purse, keys, target);
    } catch (const ToolError& e) {
        if (verb != Action::Restore || e.exit_code() != exit_refused) throw;
    }
    std::optional<ToolError> lost;
    try {
        with_any_key(purse, keys, sector, block_action(verb, block), [&] {
            if (verb == Action::Increment)
                purse.increment(block, amount);
            else if (verb == Action::Decrement)
                purse.decrement(block, amount);
            else
                purse.copy_value(block, target);
        });
    } catch (const ToolError& e) {
        if (e.exit_code() != exit_link) throw;
        lost = e;  // the command may or may not have been carried out, perhaps more than once
        try {
            purse.reselect();
        } catch (const talvex::Error& again) {
            fail(again, Action("selecting the card again"));
        }
    }
    const auto after = read_value(purse, keys, target);
    const std::string was = before ? std::to_string(*before) : std::string("(no value)");
    ctx.out["before"] = before ? Json(*before) : Json(nullptr);
    ctx.out["after"] = after;
    ctx.print("block {}: {} -> {}\n", target, was, after);
    const std::int64_t expected = verb == Action::Increment   ? static_cast<std::int64_t>(*before) + amount
                                  : verb == Action::Decrement ? static_cast<std::int64_t>(*before) - amount
                                                              : after;
    if (lost) throw ToolError(exit_link, fmt::format("{}; the value went from {} to {}", lost->what(), was, after));
    if (o.operation != "restore" && after != expected)
        throw ToolError(exit_refused,
                        fmt::format("the value changed from {} to {}, not to {}: the command may have been carried "
                                    "out more than once",
                                    was, after, expected));
}

void value_command(Context& ctx, const BlockOptions& o) {
    const auto keys = ctx.candidates();
    ctx.open();
    if (o.operation == "get") {
        // Only reads: the card is read as anticollision selected it, and the output comes once it
        // is known to be alone.
        struct Got {
            CardInfo card;
            std::size_t block;
            std::int32_t value;
        };
        const auto got = on_card({{CardKind::Classic}}, ctx.uid(), SoleCheck::AfterJob, [&](const Target& target) {
            const std::size_t block = value_block(o, target.card);
            auto purse = open_classic(target);
            return Got{target.card, block, read_value(purse, keys, block)};
        });
        ctx.out["card"] = card_json(got.card);
        ctx.out["block"] = got.block;
        ctx.out["value"] = got.value;
        ctx.print("block {}: {}\n", got.block, got.value);
        return;
    }
    on_card({{CardKind::Classic}}, ctx.uid(), SoleCheck::BeforeJob, [&](const Target& target) {
        value_on(ctx, o, keys, target);
        return true;
    });
}

// ---- keys change ----

struct NewKeys {
    std::optional<Key> a, b;
};

std::string keys_named(const NewKeys& keys) {
    return keys.a && keys.b ? "key A and key B" : keys.a ? "key A" : "key B";
}

// Every exchange of a change of keys: the sector opened with a key that may read its trailer,
// which tells the access conditions; opened again, where they say so, with the key type that may
// write the keys asked for; the trailer rewritten with the keys that stay, which must be known;
// each new key that can authenticate tried.
void change_sector_keys(talvex::ClassicCard& card, const talvex::KeyDictionary& keys, std::size_t sector,
                        const NewKeys& wanted) {
    namespace access = cardrules::access;
    const std::size_t trailer_block = classic::trailer_block(sector);
    talvex::Block trailer{};
    try {
        with_any_key(card, keys, sector, block_action(Action::Read, trailer_block),
                     [&] { trailer = card.read_block(trailer_block); });
    } catch (const ToolError& e) {
        if (e.status) throw;
        throw ToolError(
            exit_refused,
            fmt::format("sector {}: no key found that reads its trailer: give one with --key or --keys", sector));
    }
    const auto conditions = access::decode(std::span<const std::uint8_t, 3>(trailer.data() + 6, 3));
    if (!conditions)
        throw ToolError(exit_refused,
                        fmt::format("sector {}: inconsistent access bits; the sector is locked for good", sector));
    const auto rights = access::effective_trailer_rights((*conditions)[3]);
    auto may_write = [&](KeyType type) {
        const auto used = type == KeyType::A ? access::Key::A : access::Key::B;
        return (!wanted.a || access::allows(rights.write_key_a, used)) &&
               (!wanted.b || access::allows(rights.write_key_b, used));
    };
    const KeyType opened = card.authenticated()->second;
    const KeyType writer = may_write(opened) ? opened : opened == KeyType::A ? KeyType::B : KeyType::A;
    if (!may_write(writer))
        throw ToolError(exit_refused, fmt::format("sector {}: its access conditions ({}) let no key write {}", sector,
                                                  describe_trailer((*conditions)[3]), keys_named(wanted)));
    const bool b_readable = access::key_b_readable((*conditions)[3]);
    auto open_with = [&](KeyType type) {
        try {
            return card.authenticate(sector, type, keys).has_value();
        } catch (const talvex::Error& e) {
            fail(e, Action::on_sector(Action::Authenticate, sector, type));
        }
    };
    // Key B stays as it is: it has to be known, unless the trailer shows it.
    if (!wanted.b && !b_readable && !card.last_key(KeyType::B) && writer == KeyType::A) open_with(KeyType::B);
    if (card.authenticated() != std::pair{sector, writer} && !open_with(writer))
        throw ToolError(exit_refused, fmt::format("sector {}: only key {} may write {} under its access conditions, "
                                                  "and it was not found: give it with --key or --keys",
                                                  sector, key_name(writer), keys_named(wanted)));
    try {
        card.change_keys(sector, {wanted.a, wanted.b, card.last_key(KeyType::A),
                                  b_readable ? std::nullopt : card.last_key(KeyType::B), trailer});
    } catch (const talvex::UnsafeOperation& e) {
        // A key that stays but is not known would be overwritten: the owner would be locked out.
        throw ToolError(exit_refused, fmt::format("sector {}: {} cannot be changed without losing the other key ({}); "
                                                  "give the keys with --key or --keys",
                                                  sector, keys_named(wanted), e.what()));
    } catch (const talvex::Error& e) {
        fail(e, Action::on_block(Action::Write, trailer_block, sector, writer));
    }
    // A new key that does not open the sector shows a trailer written wrong at once.
    for (const KeyType type : {KeyType::A, KeyType::B}) {
        const auto& key = type == KeyType::A ? wanted.a : wanted.b;
        if (!key || (type == KeyType::B && b_readable)) continue;
        bool opens = false;
        try {
            opens = card.authenticate(sector, type, *key);
        } catch (const talvex::Error& e) {
            fail(e, Action::on_sector(Action::Authenticate, sector, type));
        }
        if (!opens)
            throw ToolError(exit_refused,
                            fmt::format("sector {}: the new key {} does not open the sector", sector, key_name(type)));
    }
}

void keys_command(Context& ctx, const BlockOptions& o) {
    const auto keys = ctx.candidates();
    NewKeys wanted;
    if (!o.new_key_a.empty() && !(wanted.a = parse_key(o.new_key_a)))
        usage_error("--new-key-a is not a key of 12 hex digits");
    if (!o.new_key_b.empty() && !(wanted.b = parse_key(o.new_key_b)))
        usage_error("--new-key-b is not a key of 12 hex digits");
    if (!wanted.a && !wanted.b) usage_error("keys change needs --new-key-a KEY, --new-key-b KEY or both");
    ctx.open();
    std::size_t sector = 0;
    const CardInfo card = on_card({{CardKind::Classic}}, ctx.uid(), SoleCheck::BeforeJob, [&](const Target& target) {
        sector = static_cast<std::size_t>(
            parse_number(o.sector, "SECTOR", 0, static_cast<long long>(classic_sectors(target.card) - 1)));
        auto classic_card = open_classic(target);
        change_sector_keys(classic_card, keys, sector, wanted);
        return target.card;
    });
    ctx.out["card"] = card_json(card);
    ctx.out["sector"] = sector;
    ctx.out["changed"] = Json::array();
    if (wanted.a) ctx.out["changed"].push_back("A");
    if (wanted.b) ctx.out["changed"].push_back("B");
    ctx.print("sector {}: {} changed\n", sector, keys_named(wanted));
}

}  // namespace

void add_key_options(CLI::App& command, Context& ctx) {
    command
        .add_option("-k,--key", ctx.key_texts,
                    "a Classic key to try (12 hex digits); repeatable. Other users of the machine can see it in "
                    "the process list while the tool starts: prefer --keys")
        ->type_name("HEX");
    command
        .add_option("--keys", ctx.key_files,
                    "a key list: .dic (proxmark3), .keys (MIFARE Classic Tool), .nfc (Flipper) or -key.bin "
                    "(proxmark3); - reads a .dic from stdin, which keeps the keys off the command line")
        ->type_name("FILE");
}

void add_uid_option(CLI::App& command, Context& ctx) {
    command.add_option("--uid", ctx.uid_text, "the card to use when several are in the field")->type_name("HEX");
}

void add_block_commands(CLI::App& app, Context& ctx, Run& run) {
    static BlockOptions ro, wo, vo, ko;
    ctx.secret_texts.insert(ctx.secret_texts.end(), {&wo.shc_key, &ko.new_key_a, &ko.new_key_b});
    auto* r = app.add_subcommand("read", "read one block (Classic) or page");
    r->add_option("BLOCK", ro.block, "block or page number")->required();
    add_key_options(*r, ctx);
    add_uid_option(*r, ctx);
    r->footer("Example:\n  talvex read 8 --keys my.keys");
    r->callback([&] { run = [&] { read_command(ctx, ro); }; });

    auto* w = app.add_subcommand("write", "write one block (16 bytes) or page (4 bytes)");
    w->add_option("BLOCK", wo.block, "block or page number")->required();
    w->add_option("HEX", wo.data, "the bytes, in hex")->required();
    w->add_flag("--force", wo.force, "also write a sector trailer or a page card's lock/OTP page");
    w->add_option("--shc-key", wo.shc_key, "SHC1102 cards: the card's key (8 hex digits)")->type_name("HEX");
    add_key_options(*w, ctx);
    add_uid_option(*w, ctx);
    w->footer(
        "Block 0 is never written; a trailer only with --force and consistent access bits.\n\n"
        "Example:\n  talvex write 4 00112233445566778899AABBCCDDEEFF --keys my.keys");
    w->callback([&] { run = [&] { write_command(ctx, wo); }; });

    auto* v = app.add_subcommand("value", "value blocks: get, set, inc, dec, restore");
    with_choices(v->add_option("OPERATION", vo.operation, "get, set, inc, dec or restore")->required(),
                 {"get", "set", "inc", "dec", "restore"});
    v->add_option("BLOCK", vo.block, "block number")->required();
    v->add_option("N", vo.amount,
                  "set: the value; inc/dec: the amount; restore: the destination block (default BLOCK)");
    add_key_options(*v, ctx);
    add_uid_option(*v, ctx);
    v->footer(
        "inc, dec and restore read the value before and after and report both.\n\n"
        "Example:\n  talvex value dec 8 5 --keys my.keys");
    v->callback([&] { run = [&] { value_command(ctx, vo); }; });

    auto* k = app.add_subcommand("keys", "change the keys of a Classic sector");
    k->require_subcommand(1);
    k->footer("Example:\n  talvex keys change 4 --new-key-a A1A2A3A4A5A6 --keys my.keys");
    auto* change = k->add_subcommand("change", "replace key A, key B or both of a sector");
    change->add_option("SECTOR", ko.sector, "sector number")->required();
    change->add_option("--new-key-a", ko.new_key_a, "the new key A (12 hex digits)")->type_name("HEX");
    change->add_option("--new-key-b", ko.new_key_b, "the new key B (12 hex digits)")->type_name("HEX");
    add_key_options(*change, ctx);
    add_uid_option(*change, ctx);
    change->footer(
        "The current keys come from --key, --keys and the defaults. Refuses, before writing, a change\n"
        "that would overwrite a key that is not known, or that no key found may make under the\n"
        "sector's access conditions.\n\n"
        "Example:\n  talvex keys change 4 --new-key-a A1A2A3A4A5A6 --keys my.keys");
    change->callback([&] { run = [&] { keys_command(ctx, ko); }; });
}

}  // namespace talvex_tool
