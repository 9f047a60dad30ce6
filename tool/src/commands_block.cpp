// read, write, value and keys: one block, page or sector at a time.
#include <talvex.h>

#include "access.hpp"
#include "classic.hpp"
#include "command_line.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "log.hpp"
#include "pages.hpp"
#include "reader.hpp"

namespace talvex_tool {

Json card_json(const CardInfo& card);

namespace {

struct BlockOptions {
    std::string block, data, amount, destination, shc_key, new_key_a, new_key_b, sector;
    std::string operation;
    bool force = false;
};

constexpr std::uint8_t op_decrement = 0xC0, op_increment = 0xC1, op_restore = 0xC2;

// A Classic card when there is one, as the block numbers are most often meant for it.
const std::vector<std::vector<CardKind>> block_cards{{CardKind::Classic}, {CardKind::Page, CardKind::Shc1102}};

Action block_action(Action::Verb verb, std::size_t block) { return Action::on_block(verb, block, sector_of(block)); }

std::size_t parse_block(const std::string& text, const CardInfo& card) {
    const bool classic = kind_of(card) == CardKind::Classic;
    const std::size_t last =
        classic ? first_block(classic_sectors(card) - 1) + block_count(classic_sectors(card) - 1) - 1 : 255;
    return static_cast<std::size_t>(parse_number(text, classic ? "BLOCK" : "PAGE", 0, static_cast<long long>(last)));
}

bool is_trailer(std::size_t block) {
    return block == first_block(sector_of(block)) + block_count(sector_of(block)) - 1;
}

void read_command(Context& ctx, const BlockOptions& o) {
    const auto keys = ctx.candidates();
    ctx.open();
    const CardInfo card = choose_card(block_cards, ctx.uid());
    const std::size_t block = parse_block(o.block, card);
    Bytes data;
    if (kind_of(card) == CardKind::Classic) {
        ClassicCard classic(card, keys);
        Block b{};
        classic.with_any_key(sector_of(block), block_action(Action::Read, block),
                             [&](KeyType) { return classic.read(block, b); });
        data.assign(b.begin(), b.end());
    } else if (kind_of(card) == CardKind::Shc1102) {
        activate(card);
        std::uint8_t page[4];
        check(log::exchange(TALVEX_readshc1102(static_cast<std::uint8_t>(block), page),
                            [&] { return fmt::format("read SHC1102 page {}", block); }),
              Action::on_page(Action::Read, block));
        data.assign(page, page + 4);
    } else {
        activate(card);
        std::uint8_t pages[16];
        check(log::exchange(TALVEX_read(static_cast<std::uint8_t>(block), pages),
                            [&] { return fmt::format("read page {}", block); }),
              Action::on_page(Action::Read, block));
        data.assign(pages, pages + 4);
    }
    ctx.out["card"] = card_json(card);
    ctx.out[kind_of(card) == CardKind::Classic ? "block" : "page"] = block;
    ctx.out["data"] = to_hex(data);
    ctx.print("{:3}  {}\n", block, hex_line(data));
}

void write_command(Context& ctx, const BlockOptions& o) {
    const auto keys = ctx.candidates();
    const Bytes data = parse_hex_argument(o.data, "HEX");
    ctx.open();
    const CardInfo card = choose_card(block_cards, ctx.uid());
    const std::size_t block = parse_block(o.block, card);
    if (kind_of(card) == CardKind::Classic) {
        if (data.size() != 16) usage_error(fmt::format("a block holds 16 bytes; HEX has {}", data.size()));
        if (block == 0) usage_error("block 0 holds the UID and manufacturer data and cannot be written");
        if (is_trailer(block)) {
            if (!o.force)
                usage_error(
                    fmt::format("block {} is the trailer of sector {}: writing keys and access bits needs --force",
                                block, sector_of(block)));
            if (!decode_access(std::span<const std::uint8_t, 3>(data.data() + 6, 3)))
                usage_error(
                    fmt::format("bytes 6 to 8 are inconsistent access bits, which would lock sector {} for good",
                                sector_of(block)));
        }
        ClassicCard classic(card, keys);
        Block b{};
        std::copy(data.begin(), data.end(), b.begin());
        classic.with_any_key(sector_of(block), block_action(Action::Write, block),
                             [&](KeyType) { return classic.write(block, b); });
    } else {
        if (data.size() != 4) usage_error(fmt::format("a page holds 4 bytes; HEX has {}", data.size()));
        const bool shc = kind_of(card) == CardKind::Shc1102;
        if (!shc && (block == 2 || block == 3) && !o.force)
            usage_error(fmt::format(
                "page {} holds lock or one-time bits that can never be cleared: writing it needs --force", block));
        activate(card);
        const Action action = Action::on_page(Action::Write, block);
        if (shc) {
            const auto key = parse_hex(o.shc_key);
            if (!key || key->size() != 4)
                usage_error("an SHC1102 card is written after authenticating with --shc-key (8 hex digits)");
            check(log::exchange(TALVEX_authshc1102(0, key->data()),
                                [] { return "authenticate to the SHC1102 card with --shc-key"; }),
                  Action("authenticating to the SHC1102 card"));
            check(log::exchange(TALVEX_writeshc1102(static_cast<std::uint8_t>(block), data.data()),
                                [&] { return fmt::format("write SHC1102 page {}", block); }),
                  action);
        } else {
            check(write_page(block, std::span<const std::uint8_t, 4>(data.data(), 4)), action);
        }
    }
    ctx.out["card"] = card_json(card);
    ctx.out["written"] = block;
    ctx.print("{} {} written\n", kind_of(card) == CardKind::Classic ? "block" : "page", block);
}

bool is_value_block(const Block& b) {
    for (int i = 0; i < 4; ++i)
        if (b[i] != b[8 + i] || b[i] != static_cast<std::uint8_t>(~b[4 + i])) return false;
    return b[12] == b[14] && b[13] == b[15] && b[12] == static_cast<std::uint8_t>(~b[13]);
}

std::int32_t read_value(ClassicCard& card, std::size_t block) {
    Block b{};
    card.with_any_key(sector_of(block), block_action(Action::Read, block),
                      [&](KeyType) { return card.read(block, b); });
    if (!is_value_block(b))
        throw ToolError(exit_refused,
                        fmt::format("block {} is not a value block (value, its complement, value, address): "
                                    "format it with 'talvex value set {} N'",
                                    block, block));
    return static_cast<std::int32_t>(le32(std::span(b).first(4)));
}

void value_command(Context& ctx, const BlockOptions& o) {
    const auto keys = ctx.candidates();
    ctx.open();
    const CardInfo card = choose_card({CardKind::Classic}, ctx.uid());
    const std::size_t block = parse_block(o.block, card);
    if (block == 0 || is_trailer(block)) usage_error(fmt::format("block {} cannot hold a value", block));
    ClassicCard classic(card, keys);
    ctx.out["card"] = card_json(card);
    ctx.out["block"] = block;
    const std::size_t sector = sector_of(block);

    if (o.operation == "get") {
        const auto v = read_value(classic, block);
        ctx.out["value"] = v;
        ctx.print("block {}: {}\n", block, v);
        return;
    }
    if (o.operation == "set") {
        if (o.amount.empty()) usage_error("value set needs the value N");
        const auto v = static_cast<std::int32_t>(parse_number(o.amount, "N", INT32_MIN, INT32_MAX));
        classic.with_any_key(sector, block_action(Action::Write, block), [&](KeyType) {
            const auto st = log::exchange(TALVEX_writeval(static_cast<std::uint8_t>(block), v),
                                          [&] { return fmt::format("format block {} as a value block", block); });
            if (st != 0 && st != 0xFF) classic.reselect();
            return st;
        });
        ctx.out["value"] = v;
        ctx.print("block {}: set to {}\n", block, v);
        return;
    }

    // Increment, decrement and restore are not safe to repeat, and the library resends a frame
    // whose reply was lost: the value is read before and after so that what happened is known.
    std::size_t target = block;
    std::int32_t amount = 0;
    std::uint8_t op = op_restore;
    Action::Verb verb = Action::Restore;
    if (o.operation == "restore") {
        if (!o.amount.empty()) target = parse_block(o.amount, card);
        if (sector_of(target) != sector || is_trailer(target))
            usage_error(fmt::format("the value of block {} can go to a block of sector {} only", block, sector));
    } else {
        if (o.amount.empty()) usage_error(fmt::format("value {} needs the amount N", o.operation));
        amount = static_cast<std::int32_t>(parse_number(o.amount, "N", 0, INT32_MAX));
        op = o.operation == "inc" ? op_increment : op_decrement;
        verb = o.operation == "inc" ? Action::Increment : Action::Decrement;
    }
    // A restore may go to a block that holds no value yet.
    std::optional<std::int32_t> before;
    try {
        before = read_value(classic, target);
    } catch (const ToolError& e) {
        if (op != op_restore || e.exit_code() != exit_refused) throw;
    }
    std::optional<ToolError> lost;
    try {
        classic.with_any_key(sector, block_action(verb, block), [&](KeyType) {
            const std::int32_t operand = amount;
            const auto st = log::exchange(
                target == block && op != op_restore
                    ? TALVEX_ValueDebit(op, static_cast<std::uint8_t>(block), operand)
                    : TALVEX_value(op, static_cast<std::uint8_t>(block), &operand, static_cast<std::uint8_t>(target)),
                [&] { return fmt::format("value operation {:02X} on block {} to block {}", op, block, target); });
            if (st != 0 && st != 0xFF) classic.reselect();
            return st;
        });
    } catch (const ToolError& e) {
        if (e.exit_code() != exit_link) throw;
        lost = e;  // the command may or may not have been carried out, perhaps more than once
        classic.reselect();
    }
    const auto after = read_value(classic, target);
    const std::string was = before ? std::to_string(*before) : std::string("(no value)");
    ctx.out["before"] = before ? Json(*before) : Json(nullptr);
    ctx.out["after"] = after;
    ctx.print("block {}: {} -> {}\n", target, was, after);
    const std::int64_t expected = op == op_increment   ? static_cast<std::int64_t>(*before) + amount
                                  : op == op_decrement ? static_cast<std::int64_t>(*before) - amount
                                                       : after;
    if (lost) throw ToolError(exit_link, fmt::format("{}; the value went from {} to {}", lost->what(), was, after));
    if (o.operation != "restore" && after != expected)
        throw ToolError(exit_refused,
                        fmt::format("the value changed from {} to {}, not to {}: the command may have been carried "
                                    "out more than once",
                                    was, after, expected));
}

// ---- keys change ----

struct TrailerState {
    std::optional<Key> a, b;
};

struct Step {
    KeyType target, auth;
};

// What a TALVEX_changepwd authenticated with `auth` leaves in the trailer: it writes back the
// trailer as the card let it be read, and the card shows key A (and key B unless readable) as
// zeros; the card stores whatever the key used may write.
TrailerState after_change(const TrailerState& s, const TrailerRights& r, Step step, const Key& key) {
    TrailerState next = s;
    const Key zeros{};
    if (r.write_key_a.allows(step.auth)) next.a = step.target == KeyType::A ? key : zeros;
    if (r.write_key_b.allows(step.auth))
        next.b = step.target == KeyType::B ? key : r.read_key_b.allows(step.auth) ? s.b : std::optional<Key>(zeros);
    return next;
}

void keys_command(Context& ctx, const BlockOptions& o) {
    const auto keys = ctx.candidates();
    std::optional<Key> new_a, new_b;
    if (!o.new_key_a.empty() && !(new_a = parse_key(o.new_key_a)))
        usage_error("--new-key-a is not a key of 12 hex digits");
    if (!o.new_key_b.empty() && !(new_b = parse_key(o.new_key_b)))
        usage_error("--new-key-b is not a key of 12 hex digits");
    if (!new_a && !new_b) usage_error("keys change needs --new-key-a KEY, --new-key-b KEY or both");
    ctx.open();
    const CardInfo card = choose_card({CardKind::Classic}, ctx.uid());
    const std::size_t sector = static_cast<std::size_t>(
        parse_number(o.sector, "SECTOR", 0, static_cast<long long>(classic_sectors(card) - 1)));
    ClassicCard classic(card, keys);
    const SectorView v = classic.read_sector(sector);
    if (!v.access_read)
        throw ToolError(
            exit_refused,
            fmt::format("sector {}: no key found that reads its trailer: give one with --key or --keys", sector));
    if (!v.access)
        throw ToolError(exit_refused,
                        fmt::format("sector {}: inconsistent access bits; the sector is locked for good", sector));
    const auto rights = trailer_rights((*v.access)[3]);
    if ((rights.write_bits.a && !rights.read_bits.a) || (rights.write_bits.b && !rights.read_bits.b))
        throw ToolError(exit_refused, "these access conditions would let a key rewrite access bits it cannot read");

    TrailerState now;
    if (v.key_a) now.a = v.key_a->key;
    if (v.key_b) now.b = v.key_b->key;
    const TrailerState wanted{new_a ? new_a : now.a, new_b ? new_b : now.b};
    // The library rewrites the whole trailer from what it reads, so changing one key can clear
    // the other: find one or two changes whose result is exactly what is wanted.
    std::vector<Step> plan;
    auto usable = [&](const TrailerState& s, KeyType k) {
        return (k == KeyType::A ? s.a : s.b) && !(k == KeyType::B && v.key_b_is_data);
    };
    auto wanted_key = [&](KeyType k) { return *(k == KeyType::A ? wanted.a : wanted.b); };
    auto same = [](const TrailerState& x, const TrailerState& y) { return x.a == y.a && x.b == y.b; };
    std::vector<std::vector<Step>> options;
    for (KeyType t1 : {KeyType::A, KeyType::B})
        for (KeyType k1 : {KeyType::A, KeyType::B}) {
            options.push_back({{t1, k1}});
            for (KeyType k2 : {KeyType::A, KeyType::B})
                options.push_back({{t1, k1}, {t1 == KeyType::A ? KeyType::B : KeyType::A, k2}});
        }
    for (const auto& option : options) {
        TrailerState s = now;
        bool possible = true;
        for (const auto& step : option) {
            const auto& target = step.target == KeyType::A ? wanted.a : wanted.b;
            if (!target || !usable(s, step.auth) ||
                !(step.target == KeyType::A ? rights.write_key_a : rights.write_key_b).allows(step.auth)) {
                possible = false;
                break;
            }
            s = after_change(s, rights, step, *target);
        }
        if (possible && same(s, wanted)) {
            plan = option;
            break;
        }
    }
    if (plan.empty())
        throw ToolError(exit_refused,
                        fmt::format("sector {}: with the keys found and these access conditions ({}), the trailer "
                                    "cannot be rewritten to the keys asked for without losing one of them",
                                    sector, describe_trailer((*v.access)[3])));
    TrailerState s = now;
    for (const auto& step : plan) {
        classic.reselect();
        const Key auth = *(step.auth == KeyType::A ? s.a : s.b);
        check(log::exchange(TALVEX_authkey(step.auth == KeyType::A ? 0x00 : 0x04, auth.data(),
                                           static_cast<std::uint8_t>(first_block(sector))),
                            [&] {
                                return fmt::format("authenticate sector {} with key {} (a key found earlier)", sector,
                                                   key_name(step.auth));
                            }),
              Action::on_sector(Action::Authenticate, sector, step.auth));
        const Key key = wanted_key(step.target);
        check(log::exchange(
                  TALVEX_changepwd(step.target == KeyType::A ? 0 : 4, static_cast<std::uint8_t>(sector), key.data()),
                  [&] {
                      return fmt::format("change key {} of sector {} (read and write of the trailer)",
                                         key_name(step.target), sector);
                  }),
              Action::on_block(Action::Write, first_block(sector) + block_count(sector) - 1, sector, step.auth));
        s = after_change(s, rights, step, key);
    }
    // The new key A must open the sector; a wrong trailer would show here first.
    classic.reselect();
    if (new_a)
        check(log::exchange(TALVEX_authkey(0x00, new_a->data(), static_cast<std::uint8_t>(first_block(sector))),
                            [&] { return fmt::format("authenticate sector {} with the new key A", sector); }),
              Action::on_sector(Action::Authenticate, sector, KeyType::A));
    ctx.out["card"] = card_json(card);
    ctx.out["sector"] = sector;
    ctx.out["changed"] = Json::array();
    if (new_a) ctx.out["changed"].push_back("A");
    if (new_b) ctx.out["changed"].push_back("B");
    ctx.print("sector {}: {} changed\n", sector, new_a && new_b ? "key A and key B" : new_a ? "key A" : "key B");
}

}  // namespace

void add_key_options(CLI::App& command, Context& ctx) {
    command
        .add_option("-k,--key", ctx.key_texts,
                    "a Classic key to try (12 hex digits); repeatable. Prefer --keys: "
                    "a command line is visible to other users")
        ->type_name("HEX");
    command.add_option("--keys", ctx.key_files, "a key dictionary: one key a line, # comments")->type_name("FILE");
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
        "The current keys come from --key, --keys and the defaults. Refuses a change that would also\n"
        "clear the other key under the sector's access conditions.\n\n"
        "Example:\n  talvex keys change 4 --new-key-a A1A2A3A4A5A6 --keys my.keys");
    change->callback([&] { run = [&] { keys_command(ctx, ko); }; });
}

}  // namespace talvex_tool
