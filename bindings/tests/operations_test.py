#!/usr/bin/env python3
"""Holds C, C++, Python, C# and the tool to the tables of bindings/README.md: every name a cell
gives exists in that language, and takes the arguments the cell lists, in that order; and the
arguments of one operation come in the same order in C++, Python and C#, whatever each language
calls them.

    operations_test.py SOURCE_DIR TOOL

Python is imported from bindings/python (nothing is loaded until a reader opens); C++ is read
from the client library's headers, C# from its sources, C from exports/talvex.exports and
include/talvex.h, and the tool is asked for `talvex COMMAND --help`.
"""

import inspect
import re
import subprocess
import sys
import unittest
from pathlib import Path

SOURCE = Path(sys.argv.pop(1)) if len(sys.argv) > 2 else Path(__file__).resolve().parents[2]
TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "talvex"
sys.path.insert(0, str(SOURCE / "bindings" / "python"))
import talvex  # noqa: E402

CELL = re.compile(r"^`([^`]+)`$")
CALL = re.compile(r"^(?:(?P<owner>\w+)\.)?(?P<name>\w+)(?:\((?P<args>[^)]*)\))?$")
# One role, whatever a language calls the argument that plays it.
ROLES = {"type": "key_type", "keytype": "key_type", "key_type": "key_type"}


def tables():
    """Each table of the README as a list of rows, each a dict from column to cell text."""
    text = (SOURCE / "bindings" / "README.md").read_text(encoding="utf-8")
    found, current, header = [], None, None
    for line in text.splitlines():
        if not line.startswith("|"):
            current = header = None
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if header is None:
            header, current = cells, []
            found.append(current)
        elif not set(line) <= set("|- "):
            current.append(dict(zip(header, cells)))
    return found


def parsed(cell):
    """(owner, name, [argument names] or None for a property) of a cell, or None for —."""
    if cell == "—":
        return None
    match = CALL.match(CELL.match(cell).group(1))
    if match is None:
        raise AssertionError(f"a cell that is no name: {cell}")
    args = match.group("args")
    names = None if args is None else [a.strip() for a in args.split(",") if a.strip()]
    return match.group("owner"), match.group("name"), names


def declared_parameters(text, name):
    """The parameter names of each declaration of name( ... ) in a C++ or C# source."""
    found = []
    for match in re.finditer(r"(?<![\w.])" + name + r"\(([^()]*(?:\([^()]*\)[^()]*)*)\)", text):
        before = text[max(0, match.start() - 200):match.start()]
        if re.search(r"\[Obsolete[^\]]*\]\s*public[^;{]*$", before):
            continue  # kept for old callers, not the API
        parameters = []
        for part in match.group(1).split(","):
            part = part.split("=")[0].strip()
            if part:
                parameters.append(re.findall(r"\w+", part)[-1])
        found.append(parameters)
    return found


class Tables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        found = tables()
        cls.operations, cls.names = found[0], found[1]
        cls.cpp = "\n".join(p.read_text() for p in (SOURCE / "client" / "include" / "talvex").glob("*.hpp"))
        cls.csharp = "\n".join((SOURCE / "bindings" / "csharp" / n).read_text() for n in ("Reader.cs", "Talvex.cs"))
        cls.exports = set((SOURCE / "exports" / "talvex.exports").read_text().split())
        cls.header = (SOURCE / "include" / "talvex.h").read_text()

    def test_the_tables_are_there(self):
        self.assertGreater(len(self.operations), 15)
        self.assertEqual(list(self.operations[0]), ["operation", "C", "C++", "Python", "C#", "tool"])

    def test_c(self):
        for row in self.operations + self.names:
            with self.subTest(row["operation"] if "operation" in row else row["what"]):
                cell = parsed(row["C"])
                if cell is None:
                    continue
                _, name, _ = cell
                self.assertTrue(name in self.exports or re.search(rf"#define {name}\b", self.header), name)

    def check_source(self, text, cell, language):
        owner, name, args = cell
        if args is None:  # a property
            self.assertRegex(text, rf"\b{name}\b\s*(\{{|=>|\()", f"{language}: {owner}.{name}")
            return
        declarations = declared_parameters(text, name)
        self.assertIn(args, [d[:len(args)] for d in declarations],
                      f"{language}: {name}({', '.join(args)}) is declared as {declarations}")

    def test_cpp_csharp_and_python_have_each_name_and_its_arguments(self):
        for row in self.operations:
            with self.subTest(row["operation"]):
                for column, text in (("C++", self.cpp), ("C#", self.csharp)):
                    cell = parsed(row[column])
                    if cell is not None:
                        self.check_source(text, cell, column)
                cell = parsed(row["Python"])
                if cell is not None:
                    self.check_python(cell)

    def check_python(self, cell):
        owner, name, args = cell
        holder = getattr(talvex, owner) if owner else talvex
        member = getattr(holder, name)
        if args is None:
            self.assertIsInstance(member, property, f"Python: {owner}.{name} is a property")
            return
        parameters = [p for p in inspect.signature(member).parameters if p != "self"]
        self.assertEqual(parameters[:len(args)], args, f"Python: {owner}.{name}")

    def test_the_arguments_come_in_the_same_order_everywhere(self):
        for row in self.operations:
            with self.subTest(row["operation"]):
                orders = {}
                for column in ("C++", "Python", "C#"):
                    cell = parsed(row[column])
                    if cell is not None and cell[2] is not None and cell[1][0].isalpha():
                        orders[column] = [ROLES.get(a.lower(), re.sub(r"(?<!^)(?=[A-Z])", "_", a).lower())
                                          for a in cell[2]]
                # Arguments that two languages share come in the same order in both; a
                # language may take fewer (a card object in place of a UID) or bundle some
                # (C++'s KeyChange).
                for first, one in orders.items():
                    for second, other in orders.items():
                        shared = set(one) & set(other)
                        self.assertEqual([r for r in one if r in shared], [r for r in other if r in shared],
                                         f"{first} {one} against {second} {other}")

    def test_the_names_of_types_and_errors(self):
        for row in self.names:
            with self.subTest(row["what"]):
                cpp, python, csharp = (parsed(row[c]) for c in ("C++", "Python", "C#"))
                if cpp is not None:
                    owner, name, _ = cpp
                    pattern = rf"enum class {owner}\b[^}}]*\b{name}\b" if owner else rf"class {name}\b"
                    self.assertRegex(self.cpp, pattern)
                if csharp is not None:
                    owner, name, _ = csharp
                    pattern = rf"enum {owner}\b[^}}]*\b{name}\b" if owner else rf"class {name}\b"
                    self.assertRegex(self.csharp, pattern)
                if python is not None:
                    owner, name, _ = python
                    holder = getattr(talvex, owner) if owner else talvex
                    self.assertTrue(hasattr(holder, name), f"talvex.{owner + '.' if owner else ''}{name}")
                names = {c[1] for c in (cpp, python, csharp) if c is not None}
                self.assertEqual(len(names), 1, f"one name in every language: {names}")

    def test_the_tool(self):
        help_text = subprocess.run([TOOL, "--help"], capture_output=True, text=True).stdout
        for row in self.operations:
            cell = row["tool"]
            if cell == "—":
                continue
            word = CELL.match(cell).group(1)
            with self.subTest(word):
                if word.startswith("--"):
                    self.assertIn(word, help_text)
                else:
                    done = subprocess.run([TOOL, word, "--help"], capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, f"talvex {word} --help: {done.stderr}")


if __name__ == "__main__":
    unittest.main()
