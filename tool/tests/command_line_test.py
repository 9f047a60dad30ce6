"""What the talvex command line tells about itself: versions, -v, completions, the manual page
and the JSON documents of every command against the published schema."""

import json
import os
import pty
import re
import shutil
import socket
import subprocess
import time
import unittest
from pathlib import Path

import jsonschema

from cli_test import TALVEX, Talvex, classic, ultralight, KEY_B_GUARDS

VERSION = os.environ["TALVEX_VERSION"]
SCHEMA = json.loads(Path(os.environ["TALVEX_SCHEMA"]).read_text())
EMULATOR = os.environ.get("TALVEX_EMULATOR", "")
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA, format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)


def command_table():
    """Every command path of the tool ("keys change"), read from its own --help pages."""
    def subcommands(words):
        text = subprocess.run([TALVEX, *words, "--help"], capture_output=True, text=True, check=True).stdout
        if "Subcommands:" not in text:
            return []
        block = text.split("Subcommands:")[1].split("\n\n")[0]
        return [line.split()[0] for line in block.strip().splitlines()]
    paths, todo = [], [[]]
    while todo:
        words = todo.pop(0)
        for sub in subcommands(words):
            paths.append(words + [sub])
            todo.append(words + [sub])
    return paths


def options_in_help(words):
    text = subprocess.run([TALVEX, *words, "--help"], capture_output=True, text=True, check=True).stdout
    options = text.split("Options:")[1].split("\n\n")[0] if "Options:" in text else ""
    return sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", options)) - {"--help"})


class VersionTest(Talvex):
    def test_names_the_tool_the_library_and_the_link_library(self):
        text = self.run_tool("--version").stdout.splitlines()
        self.assertEqual(text[0], f"talvex {VERSION}")
        self.assertEqual(text[1], "library V1.5")
        self.assertTrue(text[2].startswith(f"link library {VERSION} ("), text[2])
        out = self.json_of("--version")
        self.assertEqual((out["tool"], out["library"], out["link_library"]), (VERSION, "V1.5", VERSION))
        self.assertTrue(Path(out["link_library_file"]).name.startswith("libpellam"), out)
        # Asked for no command, it opens no link: a link that cannot be opened changes nothing.
        self.assertEqual(self.json_of("--version", device="nonsense")["tool"], VERSION)
        if EMULATOR:
            emulator = subprocess.run([EMULATOR, "--version"], capture_output=True, text=True, timeout=10)
            self.assertEqual((emulator.returncode, emulator.stdout), (0, f"talvex-emulator {VERSION}\n"))


class VerboseTest(Talvex):
    KEY = "5A4B3C2D1E0F"

    def test_every_exchange_is_told_and_no_key_is(self):
        card = self.file("c.mfd", classic(key_a=bytes.fromhex(self.KEY)))
        keys = self.file("k.dic", f"0102030405AA\n{self.KEY}\n".encode())
        quiet = self.run_tool("read", 4, "--keys", keys, device=self.cards(card))
        self.assertEqual(quiet.stderr, "")
        told = self.run_tool("read", 4, "--keys", keys, "-v", device=self.cards(card)).stderr
        # Each exchange with its outcome; the keys tried are named by where they came from.
        for step in ["opening the link: ok", "wake-up (WUPA): ok", "anticollision, cascade level 1: ok",
                     "select 11223344, cascade level 1: ok",
                     "authenticating sector 1 with key A (k.dic line 1): status 04",
                     "authenticating sector 1 with key A (k.dic line 2): ok", "reading block 4: ok"]:
            self.assertIn(step, told)
        traced = self.run_tool("read", 4, "--key", self.KEY, "-vv", device=self.cards(card)).stderr
        self.assertIn("> 00 73", traced)
        for shown in (told, traced):
            self.assertNotIn(self.KEY, shown.replace(" ", "").upper())


class ExchangesTest(Talvex):
    """The frames a command sends, counted from the link's trace (-vv) over the emulated reader."""

    def frames(self, *args, device, expect=0):
        told = self.run_tool(*args, "-vv", device=device, expect=expect).stderr
        return [line.split()[4] for line in told.splitlines() if re.match(r"pellam\s+\S+ > 00 ", line)]

    def test_scan_of_n_cards_is_four_exchanges_a_card_and_three(self):
        for n in (1, 2, 4):
            with self.subTest(cards=n):
                cards = [self.file(f"c{i}.mfd", classic(uid=bytes([0x11, 0x22, 0x33, 0x40 + i]))) for i in range(n)]
                frames = self.frames("scan", device=self.cards(*cards))
                # The field reset, per card a request, anticollision, select and halt, two empty requests.
                self.assertEqual(len(frames), 4 * n + 3, frames)
                self.assertEqual(frames.count("45"), n, frames)

    def test_dump_of_a_blank_classic_card_is_one_read_a_block(self):
        cards = [self.file(f"c{i}.mfd", classic(uid=bytes([0x11, 0x22, 0x33, 0x40 + i]))) for i in range(2)]
        # One authentication a sector, one read a block, a halt: the dump proper.
        dump = 16 + 64 + 1
        # Alone in the field the card is dumped as anticollision selects it (a field reset, a
        # request, anticollision, select), and two requests after its halt find no other card;
        # within 1.05 times activation, the dump and a halt. Chosen by UID among others, the scan
        # finds it and the dump wakes and selects it.
        for n, uid, extra in ((1, [], 4 + 2), (2, ["--uid", "11223341"], 4 * 2 + 3 + 2)):
            with self.subTest(cards=n):
                frames = self.frames("dump", *uid, "-o", self.dir / "d.mfd", device=self.cards(*cards[:n]))
                self.assertEqual(frames.count("73"), 16, frames)
                self.assertEqual(frames.count("46"), 64, frames)
                self.assertEqual(len(frames), dump + extra, frames)
        self.assertLessEqual(dump + 4 + 2, 1.05 * (3 + dump))

    def test_each_job_on_the_only_card_in_the_field(self):
        # The card as anticollision selects it, after a wake-up (WUPA) that halted cards answer too.
        one, two = ["41", "74", "75"], ["41", "74", "75", "74", "75"]
        def value_block(block):
            if block != 5:
                return bytes(16)
            v = (100).to_bytes(4, "little")
            return v + bytes(b ^ 0xFF for b in v) + v + bytes([5, 0xFA, 5, 0xFA])
        classic_card = self.file("c.mfd", classic(fill=value_block))
        image = bytearray(classic())
        for b in range(1, 64):
            if b % 4 != 3:
                image[b * 16:b * 16 + 16] = bytes([b]) * 16
        full = self.file("full.mfd", bytes(image))
        page = self.file("ul.bin", ultralight(text=bytes.fromhex("0300FE")))
        type4 = self.dir / "t4.nfc"
        self.run_tool("dump", "--uid", "047C55129B2E80", "-o", type4, device="emulator:demo")
        classic_dev, page_dev, type4_dev = (self.cards(classic_card), self.cards(f"{page}@ultralight"),
                                            self.cards(type4))
        # A job that only reads runs first: then one wake-up that nothing answers, as the card left
        # selected falls out of its selection at it without a word, shows it was alone. A job that
        # writes has the wake-up first and wakes and selects its card again. An ISO 14443-4 card
        # keeps its session through wake-ups: two (one whose answer was lost looks like none)
        # after RATS, and the job goes on in the same session.
        cases = [
            ("read", classic_dev, ["read", 4], one + ["73", "46", "41"]),
            ("value get", classic_dev, ["value", "get", 5], one + ["73", "46", "41"]),
            ("write", classic_dev, ["write", 4, "00" * 16], one + ["41", "41", "75", "73", "47"]),
            # One authentication: the value read before and after and the decrement share it.
            ("value dec", classic_dev, ["value", "dec", 5, 7, "-k", "FFFFFFFFFFFF"],
             one + ["41", "41", "75", "73", "46", "77", "46"]),
            ("keys change", classic_dev, ["keys", "change", 2, "--new-key-a", "A1A2A3A4A5A6"],
             one + ["41", "41", "75", "73", "46", "47", "73"]),
            # The page card's type from the job's own read of pages 0 to 3, then one read at 13
            # that shows page 0 again after the last page.
            ("page read", page_dev, ["read", 0], two + ["46", "46", "41"]),
            ("ndef, page card", page_dev, ["ndef"], two + ["46", "46", "46", "41"]),
            ("ndef write, page card", page_dev, ["ndef", "write", "--text", "hi"],
             two + ["41", "41", "75", "75", "46"] + ["76"] * 4 + ["46"]),
            ("ndef, Type 4", type4_dev, ["ndef"], two + ["7A", "41", "41"] + ["7D"] * 5 + ["7B"]),
            ("ndef write, Type 4", type4_dev, ["ndef", "write", "--uri", "https://example.com/x"],
             two + ["7A", "41", "41"] + ["7D"] * 6 + ["7B"]),
            ("apdu", type4_dev, ["apdu", "00A4040007D276000085010100", "00A4000C02E103", "00B000000F"],
             two + ["7A", "41", "41"] + ["7D"] * 3 + ["7B"]),
        ]
        for name, device, args, expected in cases:
            with self.subTest(job=name):
                self.assertEqual(self.frames(*args, device=device), expected)
        # A restore with --yes writes each sector as soon as it is read and compared, in its one
        # authentication: 16 of them, 64 reads and the 47 data blocks that differ.
        frames = self.frames("restore", full, "-y", device=self.cards(self.file("blank.mfd", classic())))
        self.assertEqual(frames[:6], one + ["41", "41", "75"])
        self.assertEqual([frames.count(c) for c in ("73", "46", "47")], [16, 64, 47])
        self.assertEqual(len(frames), 6 + 16 + 64 + 47)

    def test_a_second_card_sends_every_job_to_the_scan(self):
        cards = [self.file(f"c{i}.mfd", classic(uid=bytes([0x11, 0x22, 0x33, 0x40 + i]))) for i in range(2)]
        page = self.file("ul.bin", ultralight())
        for args in (["read", 4], ["write", 4, "00" * 16], ["value", "get", 5],
                     ["keys", "change", 1, "--new-key-a", "A1A2A3A4A5A6"]):
            with self.subTest(command=args[0]):
                r = self.run_tool(*args, device=self.cards(*cards), expect=2)
                self.assertIn("several Classic cards", r.stderr)
                # Nothing was written on the card anticollision found first.
                self.assertNotIn("47", self.frames(*args, device=self.cards(*cards), expect=2))
        # A card of another kind is told apart by the answers to the wake-up before the job runs.
        frames = self.frames("read", 4, device=self.cards(cards[0], page))
        self.assertEqual(frames[3], "4E", frames)
        self.assertEqual(self.json_of("read", 4, device=self.cards(cards[0], page))["card"]["uid"], "11223340")

    def test_dump_without_uid_still_chooses_among_several_cards(self):
        page = self.file("ul.bin", ultralight())
        # Anticollision finds the page card before a Classic card whose UID starts 10, after one
        # whose UID starts 11; either way the Classic card comes first, with its own ATQA rather
        # than both cards' answer (0044), and two Classic cards need --uid.
        for uid in ("10223340", "11223340"):
            with self.subTest(uid=uid):
                card = self.file(f"{uid}.mfd", classic(uid=bytes.fromhex(uid)))
                out = self.json_of("dump", "-o", self.dir / "d.mfd", device=self.cards(page, card))
                self.assertEqual((out["card"]["uid"], out["card"]["atqa"]), (uid, "0004"))
        r = self.run_tool("dump", device=self.cards(self.dir / "10223340.mfd", self.dir / "11223340.mfd"), expect=2)
        self.assertIn("several Classic cards", r.stderr)


class CompletionTest(Talvex):
    def bash_offers(self, *words):
        """What bash completes for the words typed so far (the last one being completed)."""
        script = self.run_tool("completion", "bash").stdout
        path = self.file("talvex.bash", script.encode())
        typed = " ".join(f"'{w}'" for w in words)
        probe = (f"source {path}; COMP_WORDS=({typed}); COMP_CWORD={len(words) - 1}; _talvex; "
                 'printf "%s\\n" "${COMPREPLY[@]}"')
        r = subprocess.run(["bash", "-c", probe], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stderr, "")
        return set(r.stdout.split())

    def test_bash_completes_from_the_command_table(self):
        top = self.bash_offers("talvex", "")
        self.assertLessEqual({" ".join(p) for p in command_table() if len(p) == 1}, top)
        self.assertIn("--version", top)
        common = {"--help", "-h", "--device", "--trace", "--capture", "--capture-link", "--timing", "--json", "-v",
                  "--verbose", "-q", "--quiet", "--version"}
        cases = [
            (["talvex", "keys", ""], {"change", "merge"} | common),
            (["talvex", "dump", "--format", ""], {"raw", "bin", "eml", "json", "nfc", "mct"}),
            (["talvex", "completion", ""], {"bash", "zsh", "fish"} | common),
            (["talvex", "value", "d"], {"dec"}),
            (["talvex", "dump", "--ke"], {"--key", "--keys", "--key-map", "--keys-from"}),
            (["talvex", "keys", "change", "--new"], {"--new-key-a", "--new-key-b"}),
            (["talvex", "read", "--device", ""], set()),  # a connection string is not guessed
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(self.bash_offers(*words), want)

    def test_every_shell_gets_every_command_and_option(self):
        for shell in ["bash", "zsh", "fish"]:
            with self.subTest(shell=shell):
                script = self.run_tool("completion", shell).stdout
                for path in command_table():
                    self.assertIn("talvex/" + "/".join(path), script)
                    for option in options_in_help(path):
                        self.assertIn(option[2:] if shell == "fish" else option, script)
                if shutil.which(shell):
                    r = subprocess.run([shell, "-n"], input=script, capture_output=True, text=True)
                    self.assertEqual(r.returncode, 0, r.stderr)

    def test_an_unknown_shell_is_a_usage_error(self):
        r = self.run_tool("completion", "tcsh", expect=2)
        self.assertIn("not in {bash,zsh,fish}", r.stderr)


class ManualPageTest(Talvex):
    def render(self, page):
        r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=page, capture_output=True, text=True)
        self.assertEqual(r.stderr, "", "roff warnings")
        return subprocess.run(["groff", "-man", "-Tutf8", "-P-c", "-P-b", "-P-u"], input=page, capture_output=True,
                              text=True).stdout

    def test_talvex_page_holds_every_command_and_option_of_the_help(self):
        page = self.run_tool("--generate-man").stdout
        self.assertIn(f'.TH "talvex" "1" "" "talvex {VERSION}"', page)
        text = self.render(page) if shutil.which("groff") else page.replace("\\-", "-")
        sections = re.split(r"\n   (?=talvex )", text)
        for path in command_table():
            with self.subTest(command=path):
                name = "talvex " + " ".join(path)
                section = next((s for s in sections if s.startswith(name + "\n")), None)
                self.assertIsNotNone(section, name)
                for option in options_in_help(path):
                    self.assertIn(option, section)
        for option in options_in_help([]):
            self.assertIn(option, sections[0])

    @unittest.skipUnless(EMULATOR, "talvex-emulator is built on POSIX systems only")
    def test_emulator_page_says_what_its_help_says(self):
        help_text = subprocess.run([EMULATOR, "--help"], capture_output=True, text=True, check=True).stdout
        page = subprocess.run([EMULATOR, "--generate-man"], capture_output=True, text=True, check=True).stdout
        self.assertIn(f'"talvex\\-emulator {VERSION}"', page)
        text = self.render(page) if shutil.which("groff") else page.replace("\\-", "-")
        for option in re.findall(r"^  (-[-\w, ]+?|OPTIONS)(?: [A-Z]+)?  ", help_text, re.M):
            self.assertIn(option.strip(), text)


class KeysInNoOutputTest(Talvex):
    """A session full of mistakes made with a key in hand: not one output shows it."""
    KEY = "A2B3C4D5E6F7"

    def forms(self):
        pairs = [self.KEY[i:i + 2] for i in range(0, 12, 2)]
        return {self.KEY, self.KEY.lower(), " ".join(pairs), ":".join(pairs), " ".join(pairs).lower(),
                ":".join(pairs).lower(), "-".join(pairs)}

    def test_no_message_trace_or_document_repeats_a_key(self):
        k, colons = self.KEY, ":".join(self.KEY[i:i + 2] for i in range(0, 12, 2))
        card = self.file("c.mfd", classic(key_a=bytes.fromhex(k)))
        good = self.file("good.dic", f"{k}\n".encode())
        bad_line = self.file("bad.dic", f"# mine\n{k}\n{k}0\n{k[:11]}\n".encode())
        device = self.cards(card)
        sessions = [
            ["info", "--key", k],
            ["info", k],
            ["--key", k, "info"],
            ["read", 4, k],
            ["read", 4, "--key", k + "0"],
            ["read", 4, "--key=" + k[:10] + "ZZ"],
            ["read", 4, "-k" + k, "--bogus"],
            ["read", 4, "--keys", k],
            ["read", 4, "--keys", colons],
            ["read", 4, "--keys", bad_line],
            ["read", 4, "--keys", self.dir],
            ["read", 4, "--key", k, "--uid", k],
            ["read", k, "--key", k],
            ["write", 7, k * 2 + "FF0780", "--force", "--key", k],
            ["write", 4, k, "--key", k],
            ["keys", "change", 1, "--new-key-a", k + "0", "--keys", good],
            ["keys", "change", 1, "--new-key-b", k[:11], "--key", k],
            ["keys", "change", k, "--new-key-a", k],
            ["value", "get", 4, "--key", k],
            ["value", "set", k, 1, "--key", k],
            ["dump", "--key", k],
            ["dump", "--keys", good, "--format", k],
            ["restore", k, "--key", k],
            ["apdu", "0084000008" + k, "--uid", "047C55129B2E80"],
            ["read", 4, "--key", k, "--trace"],
            ["read", 4, "--keys", good, "-vv"],
            ["write", 7, "FFFFFFFFFFFFFF078069" + k, "--force", "--keys", good, "-v", "--trace"],
            ["read", 7, "--keys", good, "-vv"],
            ["dump", "--keys", good, "-v"],
            # Glued to -k, alone or at the end of a group of short options, at the top level where
            # -k is no option, and several keys after one -k.
            ["-k" + k, "scan"],
            ["-qk" + k, "scan"],
            ["-vk", k, "scan"],
            ["-k" + colons, "scan"],
            ["read", 4, "-k" + k, "--bogus"],
            ["read", 4, "-qk" + k, "--bogus"],
            ["read", 4, "-vk", k, "--bogus"],
            ["read", 4, "-k" + colons, "-z"],
            ["read", 4, "-k", "FFFFFFFFFFFF", k, k[::-1], "--bogus"],
            ["read", 20, "-k", k[::-1], "A0A1A2A3A4A5", k],
            [k, "scan"],
            ["scna", k],
            ["read", 4, "--kyes", k],
            ["keys", "chnage", k],
        ]
        # An image broken in the line of a trailer that holds the key, in every format: as
        # restore, convert and the emulator's link read it.
        sessions += [[command, image, *rest] for image in self.broken_images(card) for command, *rest in
                     [["restore", "--yes"], ["convert", self.dir / "out.mfd"], ["dump", "--keys", good]]]
        for args in sessions:
            if args[0] == "dump" and isinstance(args[1], Path):
                args = [args[0], *args[2:], "--device", "emulator:cards=" + str(args[1])]
            for extra in ([], ["--json"]):
                with self.subTest(args=args, json=bool(extra)):
                    on = [] if "--device" in args else ["--device", device]
                    r = subprocess.run([TALVEX, *map(str, args), *extra, *on], capture_output=True, text=True,
                                       env=self.env, timeout=60)
                    for form in self.forms():
                        self.assertNotIn(form, r.stdout + r.stderr)
                        self.assertNotIn(form.upper(), (r.stdout + r.stderr).upper().replace("XX", ""))

    def broken_images(self, card):
        """The card (its sector 1 trailer holding KEY as key A) in every text format, each broken
        inside that trailer's line, and a raw image cut short there."""
        k = self.KEY
        images = []
        for ext in ("eml", "json", "nfc", "mct"):
            whole = self.dir / f"whole.{ext}"
            self.run_tool("convert", card, whole)
            text = whole.read_text()
            spaced = " ".join(k[i:i + 2] for i in range(0, 12, 2))
            key = spaced if ext == "nfc" else k
            at = text.upper().index(key)
            for name, broken in [("cut", text[:at + len(key) + 4]),
                                 ("typo", text[:at + 6] + "G" + text[at + 7:]),
                                 ("glued", text[:at - 1] + text[at:]),
                                 ("unquoted", text[:at - 1] + text[at:at + len(key)] + text[at + len(key) + 1:])]:
                images.append(self.file(f"broken-{name}.{ext}", broken.encode()))
        images.append(self.file("cut.mfd", card.read_bytes()[:64 + 60]))
        return images

    def test_the_process_keeps_no_core_and_hides_its_key_arguments(self):
        told = self.run_tool("read", 4, "--key", self.KEY, "-v", device=self.cards(self.file("c.mfd", classic())))
        self.assertIn("core dumps off", told.stderr)
        # A reader that never answers keeps the tool waiting long enough to be looked at from
        # outside. Its command line is read from the moment it starts: once the tool has hidden
        # its keys no sample shows one, and the last samples show every key hidden. A key piped
        # in with --keys - is never on it.
        k = self.KEY
        others = ["B1B2B3B4B5B6", "C1:C2:C3:C4:C5:C6"]

        def hidden_words(cmdline):
            return sum(1 for word in cmdline.split(b"\0") if re.search(rb"x{12,}$", word))
        keys = [k, k[::-1], *others]
        forms = [
            (["read", "4", "--key", k, "-k" + k[::-1]], 2),
            (["read", "4", "-k", k, *others], 3),
            (["read", "4", "-vk", k, "-qk" + k[::-1]], 2),
            (["read", "4", "--key=" + k, "-k" + others[1]], 2),
            (["keys", "change", "1", "--new-key-a", k, "--new-key-b=" + others[0]], 2),
            (["write", "7", k + "FF078069" + k[::-1], "--force"], 1),
            (["read", "4", "--keys", "-"], 0),
        ]
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            device = f"tcp:127.0.0.1:{silent.getsockname()[1]}"
            for args, hidden in forms:
                with self.subTest(args=args):
                    process = subprocess.Popen([TALVEX, *args, "--device", device], stdin=subprocess.PIPE,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
                    samples = []
                    try:
                        process.stdin.write(f"{k}\n".encode())
                        process.stdin.close()
                        deadline = time.monotonic() + 10
                        while time.monotonic() < deadline and (len(samples) < 200 or hidden and
                                                               hidden_words(samples[-1]) < hidden):
                            samples.append(Path(f"/proc/{process.pid}/cmdline").read_bytes())
                    finally:
                        process.terminate()
                        process.wait(timeout=30)
                    shows = [any(key.encode() in sample for key in keys) for sample in samples]
                    after = shows[next((i for i, s in enumerate(samples) if hidden_words(s)), len(samples)):]
                    self.assertFalse(any(after), samples[-1])
                    self.assertEqual(hidden_words(samples[-1]), hidden, samples[-1])
                    if not hidden:
                        self.assertFalse(any(shows))


class CommandLineHelpsTest(Talvex):
    """A mistyped word is named with the nearest word meant; keys can come without the command line."""

    def test_an_unknown_word_is_named_with_the_nearest_command_or_option(self):
        cases = [
            (["scna"], "unknown command 'scna' (did you mean 'scan'?)", None),
            (["dum", "-o", "x.mfd"], "unknown command 'dum' (did you mean 'dump'?)", None),
            (["read", "4", "--kyes", "my.keys"], "unknown option '--kyes' (did you mean '--keys'?)", "read"),
            (["keys", "chnage", "3"], "unknown command 'chnage' (did you mean 'change'?)", "keys"),
            (["ndef", "wrte", "--uri", "x"], "unknown command 'wrte' (did you mean 'write'?)", "ndef"),
            (["--jsn", "scan"], "unknown option '--jsn' (did you mean '--json'?)", "scan"),
            (["scan", "--zzzzzz"], "unknown option '--zzzzzz'", "scan"),
        ]
        for args, message, command in cases:
            with self.subTest(args=args):
                r = self.run_tool(*args, device="emulator:demo", expect=2)
                self.assertEqual(r.stderr.splitlines()[0], "talvex: " + message)
                doc = json.loads(self.run_tool(*args, "--json", device="emulator:demo", expect=2).stdout)
                self.assertEqual((doc["command"], doc["error"]["message"]), (command, message))
                self.assertTrue(VALIDATOR.is_valid(doc), doc)

    def test_a_byte_is_hex_as_the_card_writes_it(self):
        image = self.file("c.nfc", b"")
        self.run_tool("convert", self.file("c.mfd", classic()), image)
        text = image.read_text().replace("Block 5: " + " ".join(f"{b:02X}" for b in classic()[80:96]),
                                         "Block 5: " + " ".join(["??"] * 16))
        image.write_text(text)
        for fill, byte in [("FF", 0xFF), ("0xff", 0xFF), ("10", 0x10), ("0X0a", 0x0A), ("7", 0x07)]:
            with self.subTest(fill=fill):
                self.run_tool("convert", image, self.dir / "out.mfd", "--fill", fill)
                self.assertEqual((self.dir / "out.mfd").read_bytes()[80:96], bytes([byte]) * 16)
        for fill in ["256", "0x100", "FFF", "GG", "-1"]:
            with self.subTest(fill=fill):
                r = self.run_tool("convert", image, self.dir / "out.mfd", "--fill", fill, expect=2)
                self.assertIn("--fill takes a byte in hex", r.stderr)

    def test_a_long_dump_shows_its_progress_on_a_terminal_only(self):
        # A Classic Mini of unknown keys on a reader as slow as a real one: some three seconds.
        card = self.file("mini.mfd", classic(sectors=5, key_a=bytes.fromhex("0A1B2C3D4E5F"),
                                             key_b=bytes.fromhex("0A1B2C3D4E50")))
        for extra, shown in [([], True), (["--json"], False)]:
            with self.subTest(extra=extra):
                leader, follower = pty.openpty()
                try:
                    r = subprocess.run([TALVEX, "dump", *extra, "--device", f"emulator:cards={card},realtime"],
                                       stdout=subprocess.PIPE, stderr=follower, stdin=subprocess.DEVNULL,
                                       env=self.env, timeout=60)
                    os.close(follower)
                    follower = -1
                    terminal = b""
                    while True:
                        try:
                            chunk = os.read(leader, 65536)
                        except OSError:
                            break
                        if not chunk:
                            break
                        terminal += chunk
                finally:
                    os.close(leader)
                    if follower >= 0:
                        os.close(follower)
                self.assertEqual(r.returncode, 1)
                self.assertNotIn(b"\r", r.stdout)
                progress = re.findall(rb"\rdump: \d+ s, \d+ exchanges: [^\r]+", terminal)
                self.assertEqual(bool(progress), shown, terminal[-400:])
                # The line is wiped before anything else is said, and nothing else is on the terminal.
                said = b"talvex: 20 blocks could not be read; they are marked as unknown\r\n"
                self.assertEqual(re.sub(rb"\rdump: [^\r]+|\r +\r", b"", terminal), said)
                if shown:
                    self.assertTrue(re.search(rb"exchanges: [^\r]*\r +\r" + re.escape(said) + b"$", terminal), terminal)
                if extra == ["--json"]:
                    self.assertEqual(json.loads(r.stdout)["unreadable_blocks"], 20)

    def test_keys_piped_in_open_the_card_and_the_help_warns_of_the_command_line(self):
        key = "0A1B2C3D4E5F"
        device = self.cards(self.file("c.mfd", classic(key_a=bytes.fromhex(key))))
        read = self.run_tool("read", 4, "--keys", "-", "--json", device=device, stdin=f"# mine\n{key}\n")
        self.assertEqual(json.loads(read.stdout)["data"], classic()[64:80].hex().upper())
        self.run_tool("read", 4, "--keys", "-", device=device, stdin="", expect=1)
        r = self.run_tool("restore", self.dir / "c.mfd", "--keys", "-", device=device, stdin=key, expect=2)
        self.assertIn("--yes", r.stderr)
        help_text = " ".join(self.run_tool("read", "--help").stdout.split())
        self.assertIn("Other users of the machine can see it in the process list", help_text)
        self.assertIn("- reads a .dic from stdin", help_text)
        page = self.run_tool("--generate-man").stdout.replace("\\-", "-")
        self.assertIn("can see it in the process list while the tool starts", " ".join(page.split()))


class FileAndLinkExitCodeTest(Talvex):
    """A bad image, key file or connection string is the user's to fix (2), with its reason; a link
    that cannot be reached is 4."""

    def test_each_input_names_its_file_and_reason(self):
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        empty = self.file("empty.mfd", b"")
        junk = self.file("junk.eml", b"not hex at all\n")
        huge = self.dir / "huge.mfd"
        with open(huge, "wb") as f:
            f.truncate(64 << 20)  # sparse: nothing is read before it is refused
        demo = "emulator:demo"
        cases = [
            (["read", 4, "--keys", fifo], demo, "is a FIFO"),
            (["read", 4, "--keys", self.dir], demo, "is a directory"),
            (["read", 4, "--keys", "/dev/zero"], demo, "is a device"),
            (["read", 4, "--keys", self.dir / "absent.dic"], demo, "absent.dic cannot be read"),
            (["read", 4, "--keys", self.file("bad.dic", b"FFFFFFFFFFFF\nnot a key\n")], demo, "bad.dic:2: not a key"),
            (["restore", fifo], demo, "is a FIFO"),
            (["restore", huge], demo, "is too large"),
            (["restore", empty], demo, "empty.mfd"),
            (["restore", junk], demo, "junk.eml"),
        ]
        for args, device, reason in cases:
            with self.subTest(args=args, device=device):
                out = json.loads(self.run_tool(*args, "--json", device=device, expect=2).stdout)
                self.assertIn(reason, out["error"]["message"])
        # A link that does not open says why, in the message and as the error's reason: the
        # string is wrong (2), or the device it names cannot be reached (4).
        links = [
            ("no-such-driver", 2, "unknown link driver 'no-such-driver'"),
            ("emulator:cards=" + str(self.dir / "absent.mfd"), 2, "absent.mfd"),
            ("emulator:cards=" + str(junk), 2, "junk.eml"),
            ("emulator:bogus-option", 2, "bogus-option"),
            ("serial:" + str(self.dir / "absent"), 4, "No such file or directory"),
        ]
        for device, code, reason in links:
            with self.subTest(device=device):
                r = self.run_tool("scan", "--json", device=device, expect=code)
                error = json.loads(r.stdout)["error"]
                self.assertIn(reason, error["reason"])
                self.assertIn(reason, error["message"])
                self.assertIn("connection string" if code == 2 else "plugged in", error["message"])
                self.assertIn(error["message"], r.stderr)


class NdefWriteTest(Talvex):
    """A message written onto each kind of card that holds one, read back by talvex ndef."""

    def demo_image(self, uid, name):
        image = self.dir / name
        self.run_tool("dump", "--uid", uid, "-o", image, "-q", device="emulator:demo", expect=None)
        return image

    def run_tool(self, *args, device=None, stdin=None, expect=0):
        if expect is not None:
            return super().run_tool(*args, device=device, stdin=stdin, expect=expect)
        return subprocess.run([TALVEX, *map(str, args), "--device", device], capture_output=True, text=True,
                              env=self.env, timeout=60)

    def test_uri_text_and_mime_onto_every_mapping(self):
        payload = self.file("card.json", b'{"name": "talvex"}')
        cards = {
            "Type 2": self.demo_image("045E219A336180", "ul.nfc"),
            "Type 4": self.demo_image("047C55129B2E80", "t4.nfc"),
            "Classic": self.demo_image("D3401C7A", "classic.nfc"),
        }
        contents = [
            (["--uri", "https://example.com/talvex/x"], {"kind": "uri", "value": "https://example.com/talvex/x"}),
            (["--text", "Grüße aus dem Feld", "--lang", "de"], {"kind": "text", "value": "Grüße aus dem Feld",
                                                               "language": "de"}),
            (["--mime", "application/json", "--file", payload], {"kind": "mime", "mime_type": "application/json",
                                                                 "value": '{"name": "talvex"}'}),
        ]
        for name, image in cards.items():
            for args, want in contents:
                with self.subTest(card=name, record=want["kind"]):
                    out = self.json_of("ndef", "write", *args, device=self.cards(image, rw=True))
                    back = self.json_of("ndef", device=self.cards(image))
                    self.assertEqual(back["message"], out["message"])
                    self.assertEqual(len(back["records"]), 1)
                    self.assertEqual({k: back["records"][0].get(k) for k in want}, want)

    def test_a_blank_classic_card_is_formatted_only_when_asked(self):
        blank = classic()
        card = self.file("blank.mfd", blank)
        r = super().run_tool("ndef", "write", "--uri", "https://example.com/", device=self.cards(card, rw=True),
                             expect=1)
        self.assertIn("--format", r.stderr)
        self.assertEqual(card.read_bytes(), blank)
        super().run_tool("ndef", "write", "--uri", "https://example.com/", "--format", device=self.cards(card, rw=True))
        self.assertEqual(self.json_of("ndef", device=self.cards(card))["records"][0]["value"], "https://example.com/")
        # The directory sector now carries the directory's public key A.
        self.assertEqual(card.read_bytes()[48:54], bytes.fromhex("A0A1A2A3A4A5"))

    def test_what_is_refused_is_refused_before_any_write(self):
        image = self.demo_image("045E219A336180", "ul.nfc")
        before = image.read_bytes()
        cases = [
            (["--text", "x" * 200], 2, "does not fit"),
            (["--mime", "text/plain"], 2, "--file"),
            (["--mime", "plain", "--file", image], 2, "MIME type"),
            (["--file", image], 2, "--mime"),
            ([], 2, "one of"),
            (["--mime", "text/plain", "--file", self.dir], 2, "is a directory"),
        ]
        for args, code, reason in cases:
            with self.subTest(args=args):
                r = super().run_tool("ndef", "write", *args, device=self.cards(image, rw=True), expect=code)
                self.assertIn(reason, r.stderr)
                self.assertEqual(image.read_bytes(), before)


class JsonSchemaTest(Talvex):
    """Every command's document, on success and on failure, against the published schema."""

    def documents(self, *args, device=None, expect=None):
        command = [TALVEX, *map(str, args), "--json"] + (["--device", device] if device else [])
        r = subprocess.run(command, capture_output=True, text=True, env=self.env, timeout=60)
        if expect is not None:
            self.assertEqual(r.returncode, expect, f"{command}\n{r.stderr}")
        docs = [json.loads(line) for line in r.stdout.splitlines() if line.strip()] if "--watch" in args \
            else [json.loads(r.stdout)]
        for doc in docs:
            errors = [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in VALIDATOR.iter_errors(doc)]
            self.assertEqual(errors, [], f"{command}\n{json.dumps(doc, indent=1)[:3000]}")
            # A diff that found differences exits 1 with no error: the exit code is its answer.
            answer = 1 if doc.get("same") is False else 0
            self.assertEqual(doc.get("error", {}).get("exit_code", answer), r.returncode)
        return docs

    def test_every_command_on_success_and_on_failure(self):
        card = self.file("c.mfd", classic(key_a=bytes.fromhex("0A1B2C3D4E5F"), key_b=bytes.fromhex("0A1B2C3D4E50"),
                                          access=KEY_B_GUARDS))
        purse = self.file("purse.mfd", classic())
        copy = self.file("copy.mfd", classic())
        page = self.file("ul.bin", ultralight())
        keys = self.file("k.dic", b"0a1b2c3d4e5f\n0a1b2c3d4e50\n")
        key_map = self.file("c.map", b"0A1B2C3D4E5F 0-15 A\n0A1B2C3D4E50 0-15 B\n")
        demo = "emulator:demo"
        image = self.dir / "dump.mfd"
        cases = [
            (["--version"], None, 0),
            (["info"], demo, 0),
            (["info"], "null", 4),
            (["scan"], demo, 0),
            (["scan"], "emulator:timescale=0.01", 3),
            (["scan", "--watch", "--polls", 2, "--interval", 10], demo, 0),
            (["apdu", "00A4040007D276000085010100", "00B000000F"], demo, 0),
            (["apdu", "0G"], demo, 2),
            (["ndef", "--uid", "045E219A336180"], demo, 0),
            (["ndef", "--uid", "047C55129B2E80"], demo, 0),
            (["ndef", "--uid", "D3401C7A"], demo, 0),
            (["ndef", "write", "--uri", "https://example.com/", "--uid", "045E219A336180"], demo, 0),
            (["ndef", "write", "--uri", "https://example.com/", "--text", "both"], demo, 2),
            (["eeprom", "read", 0, 16], demo, 0),
            (["eeprom", "write", 16, "CAFE"], demo, 0),
            (["beep"], demo, 0),
            (["led", "off"], demo, 0),
            (["dump", "--keys", keys, "-o", image], self.cards(card), 0),
            (["dump"], self.cards(card), 1),
            (["dump"], self.cards(page), 0),
            (["dump", "--uid", "047C55129B2E80"], demo, 0),
            (["restore", image, "--trailers", "--yes", "--keys", keys], self.cards(copy, rw=True), 0),
            (["restore", self.dir / "absent.mfd"], demo, 2),
            (["read", 4, "--keys", keys], self.cards(card), 0),
            (["read", 5], self.cards(page), 0),
            (["read", 4], self.cards(card), 1),
            (["write", 4, "00112233445566778899AABBCCDDEEFF"], self.cards(purse, rw=True), 0),
            (["value", "set", 5, 10], self.cards(purse, rw=True), 0),
            (["value", "dec", 5, 3], self.cards(purse, rw=True), 0),
            (["value", "get", 5], self.cards(purse, rw=True), 0),
            (["keys", "change", 3, "--new-key-b", "0102030405A6"], self.cards(purse, rw=True), 0),
            (["keys", "merge", keys, keys, "-o", self.dir / "merged.keys"], None, 0),
            (["keys", "merge", self.dir / "absent.dic", "-o", self.dir / "merged.keys"], None, 2),
            (["dump", "--key-map", key_map, "--save-keys", self.dir / "found.dic"], self.cards(card), 0),
            (["diff", card, card], None, 0),
            (["diff", card, purse], None, 1),
            (["diff", card, page], None, 2),
            (["merge", card, purse, "-o", self.dir / "m.mfd", "--prefer", "a"], None, 0),
            (["merge", card, purse, "-o", self.dir / "m.mfd"], None, 2),
            (["access", "7F078869"], None, 0),
            (["access", "FF0781"], None, 0),
            (["access", "encode", "000", "000", "000", "011"], None, 0),
            (["access", "encode", 0, 0, 0, 6], None, 2),
            (["read", 4], "emulator:cards=" + str(self.dir / "absent.mfd"), 2),
            (["read"], demo, 2),
            (["nonsense"], demo, 2),
            (["keys", "chnage"], demo, 2),
            (["ndef", "wrte"], demo, 2),
            ([], demo, 2),
            (["convert", image, self.dir / "dump.json"], None, 0),
            (["convert", page, self.dir / "ul.eml", "--fill", "0xFF"], None, 0),
            (["convert", self.dir / "absent.mfd", self.dir / "x.nfc"], None, 2),
            (["convert", image, self.dir / "x.nfc", "--fill", "256"], None, 2),
            (["completion", "tcsh"], None, 2),
            (["write", 5, "00112233"], self.cards(page, rw=True), 0),
            (["scan", "--capture", self.dir / "scan.pcapng"], demo, 0),
            (["trace", "show", self.dir / "scan.pcapng"], None, 0),
            (["trace", "show", self.dir / "absent.pcapng"], None, 2),
            (["ui", "--dir", self.dir / "absent"], demo, 2),
        ]
        # Every command of the table has a case here; a group of commands is named by its first two words.
        groups = {"keys", "trace"}
        self.assertEqual({" ".join(p) for p in command_table()} - groups,
                         {" ".join(map(str, a[:2])) if a[0] in groups or a[:2] == ["ndef", "write"] else a[0]
                          for a, _, _ in cases if a and not a[0].startswith("-")} - {"nonsense", "keys chnage"})
        for args, device, code in cases:
            with self.subTest(args=args):
                docs = self.documents(*args, device=device, expect=code)
                if args and args[0] != "--version" and args not in (["nonsense"], ["keys", "chnage"]):
                    self.assertEqual(docs[0]["command"], " ".join(map(str, args[:2])) if args[0] in groups or
                                     (args[0] == "ndef" and args[1] == "write") else args[0])

    def test_a_card_has_one_type_name_in_every_command(self):
        page = self.file("ul.bin", ultralight(text=bytes.fromhex("0309D101055402656E6869FE")))
        device = self.cards(page)
        names = {
            "scan": self.documents("scan", device=device)[0]["cards"][0]["type"],
            "watch": self.documents("scan", "--watch", "--polls", 1, device=device)[0]["card"]["type"],
            "ndef": self.documents("ndef", device=device)[0]["card"]["type"],
            "read": self.documents("read", 4, device=device)[0]["card"]["type"],
            "dump": self.documents("dump", device=device)[0]["card"]["type"],
        }
        self.assertEqual(set(names.values()), {"Ultralight"}, names)
        # The family is the card rules' identifier, in convert too, where the card is an image's.
        converted = self.documents("convert", page, self.dir / "ul.nfc")[0]["card"]
        self.assertEqual((converted["family"], converted["type"], converted["uid"]), ("page", "Ultralight",
                                                                                     "04A1B2C3D4E5F6"))

    def test_data_is_hex_without_spaces_and_restore_tells_before_and_after(self):
        card = self.file("c.mfd", classic())
        dump = self.documents("dump", device=self.cards(card))[0]
        self.assertEqual(dump["sectors"][1]["blocks"][0]["data"], classic()[64:80].hex().upper())
        # Default keys are public and shown; the rest of a trailer is as read.
        self.assertEqual(dump["sectors"][1]["blocks"][3]["data"], "FFFFFFFFFFFFFF078069FFFFFFFFFFFF")
        image = self.file("image.mfd", classic(fill=lambda b: bytes([b]) * 16))
        out = self.documents("restore", image, "--yes", "--trailers", device=self.cards(card, rw=True))[0]
        change = next(c for c in out["changes"] if c["block"] == 4)
        self.assertEqual((change["before"], change["after"]), (classic()[64:80].hex().upper(), "04" * 16))
        trailer = next(c for c in out["changes"] if c["block"] == 7) if any(c["block"] == 7 for c in out["changes"]) \
            else None
        self.assertIsNone(trailer)  # the same trailer is no change
        self.assertEqual(out["changes_written"], len(out["changes"]))

    def test_watch_events_carry_their_time(self):
        events = self.documents("scan", "--watch", "--polls", 1, device="emulator:demo")
        self.assertEqual(len(events), 3)
        self.assertTrue(all(e["event"] == "arrived" and e["time"].endswith("Z") for e in events))

    def test_the_schema_refuses_what_the_tool_must_not_print(self):
        good = {"schema_version": 2, "command": "read", "data": "00112233", "block": 4,
                "card": {"uid": "11223344", "atqa": "0004", "sak": "08", "family": "classic_1k", "type": "Classic 1K"}}
        self.assertTrue(VALIDATOR.is_valid(good))
        for bad in [
            {**good, "data": "00 11 22 33"},
            {**good, "card": {**good["card"], "uid": "112233"}},
            {**good, "surprise": 1},
            {**good, "schema_version": 1},
            {**good, "card": {**good["card"], "family": "Classic 1K"}},
            {**good, "written": 4},
            {"schema_version": 2, "command": "read", "card": good["card"]},
            {"schema_version": 2},
            {"schema_version": 2, "command": None, "card": good["card"]},
            {"schema_version": 2, "command": "convert", "card": "Classic 1K", "lost": [],
             "input": {"file": "a.mfd", "format": "raw"}, "output": {"file": "a.nfc", "format": "nfc"}},
            {"schema_version": 2, "command": "dump", "card": good["card"], "pages": [], "unreadable_blocks": 0},
            {"schema_version": 2, "command": "scan", "event": "arrived", "time": "yesterday", "card": good["card"]},
            # A diff that shows a trailer's key bytes it should mask, or counts without the totals.
            {"schema_version": 2, "command": "diff", "a": "a.mfd", "b": "b.mfd", "card": good["card"], "same": False,
             "changed_bytes": 1, "unknown_bytes": 0,
             "differences": [{"block": 7, "a": "A0 A1", "b": "**", "changed": [0]}]},
            {"schema_version": 2, "command": "diff", "a": "a.mfd", "b": "b.mfd", "same": True},
            {"schema_version": 2, "command": "access", "operation": "decode", "bytes": "7F0788", "consistent": True,
             "conditions": ["000", "000", "000", "3"], "blocks": [], "trailer": {}, "lockout": None},
            {"schema_version": 2, "command": "keys merge", "inputs": [], "keys": 0, "format": "txt", "file": "x"},
        ]:
            with self.subTest(bad=bad):
                self.assertFalse(VALIDATOR.is_valid(bad))

class CardTypesTest(Talvex):
    """A card type of the card rules' rows, through the tool: the DESFire-like card."""

    DEVICE = "emulator:demo=desfire,timescale=0.01"

    def test_the_desfire_card_is_named_read_dumped_and_served_again(self):
        self.assertRegex(self.run_tool("scan", device=self.DEVICE).stdout,
                         r"UID 043D1F6A522980\s+ATQA 0342\s+SAK 20\s+DESFire\s+ATS 06 75 77 81 02 80")
        scan = self.json_of("scan", device=self.DEVICE)
        self.assertEqual(VALIDATOR.is_valid(scan), True, scan)
        self.assertEqual(scan["cards"][0]["type"], "DESFire")
        self.assertIn("Hello from the DESFire card", self.run_tool("ndef", device=self.DEVICE).stdout)
        image = self.dir / "d.nfc"
        self.run_tool("dump", "-o", image, "-q", device=self.DEVICE)
        text = image.read_text()
        self.assertIn("\nDevice type: Mifare DESFire\n", text)
        self.assertIn("\nPICC Version: 04 01 01 01 00 18 05 04 01 01 01 04 18 05 04 3D 1F 6A 52 29 80", text)
        served = self.cards(image)
        self.assertIn("DESFire", self.run_tool("scan", device=served).stdout)
        self.assertIn("Hello from the DESFire card", self.run_tool("ndef", device=served).stdout)

    def test_the_schema_names_the_card_types_of_the_rows(self):
        rows = json.loads((Path(__file__).resolve().parents[2] / "bindings" / "python" / "talvex" /
                           "card_model.json").read_text())["card_types"]
        card = SCHEMA["$defs"]["card"]["properties"]
        self.assertEqual(card["type"]["enum"], [row["name"] for row in rows] + ["Ultralight/NTAG", "unknown"])
        # The memory families are the kinds the rows report, the page cards' one kind among them.
        kinds = {row["kind"] for row in rows}
        self.assertEqual(set(card["family"]["enum"]), kinds)


if __name__ == "__main__":
    unittest.main()

