#!/usr/bin/env python3
"""Holds the public header's documentation and the README's API tables to each other and to the
export list: every export declared, documented parameter by parameter, and listed in the README
with the same parameters in the same order and the same command code; the README's table of
reader statuses has the header's names and values.

usage: check_api_docs.py HEADER README EXPORTS
"""
import re
import sys

DECLARATION = re.compile(r"TALVEX_API\s+[\w\s*]+?\s+TALVEX_CALL\s+(\w+)\s*\(([^)]*)\)\s*;")
DOC_BLOCK = re.compile(r"/\*\*(.*?)\*/", re.S)
COMMAND_CODE = re.compile(r"\bCommand 0x([0-9A-F]{2})\b")
README_ROW = re.compile(r"^\| `(?:[\w ]+?\s+\*?)?(\w+)\(([^)]*)\)` \|([^|]*)\|")
DEFINE = re.compile(r"^#define (TALVEX_\w+) (0x[0-9A-F]+|\d+)\b", re.M)


def parameter_names(arguments):
    """The names in a C argument list, or in the README's shorter form ("block, uint8_t data[16]")."""
    names = []
    for argument in arguments.split(","):
        argument = re.sub(r"\[[^]]*\]", "", argument).strip()
        if argument in ("", "void"):
            continue
        names.append(re.findall(r"\w+", argument)[-1])
    return names


def header_exports(text):
    """name -> (parameter names, doc text) for every declaration, the doc being the block before it."""
    exports = {}
    for match in DECLARATION.finditer(text):
        docs = list(DOC_BLOCK.finditer(text, 0, match.start()))
        doc = docs[-1].group(1) if docs and not text[docs[-1].end() : match.start()].strip() else ""
        exports[match.group(1)] = (parameter_names(match.group(2)), doc)
    return exports


def readme_rows(text):
    """name -> (parameter names, code cell) for every row of the API section's tables."""
    section = text[text.index("\n## API\n") :]
    section = section[: section.index("\n## ", 1)]
    rows = {}
    for line in section.splitlines():
        match = README_ROW.match(line)
        if not match:
            continue
        name = match.group(1)
        if name in rows:
            raise SystemExit(f"README lists {name} twice")
        rows[name] = (parameter_names(match.group(2)), match.group(3).strip())
    return rows


def check_export(name, header, readme, problems):
    if name not in header:
        problems.append(f"{name}: not declared in the header")
        return
    parameters, doc = header[name]
    if "@brief" not in doc:
        problems.append(f"{name}: no doc comment with @brief just before its declaration")
    documented = re.findall(r"@param\s+(\w+)", doc)
    if documented != parameters:
        problems.append(f"{name}: @param {documented} but the declaration has {parameters}")
    code = COMMAND_CODE.search(doc)
    if name not in readme:
        problems.append(f"{name}: not in the README's API tables")
        return
    readme_parameters, readme_code = readme[name]
    if readme_parameters != parameters:
        problems.append(f"{name}: README has ({', '.join(readme_parameters)}), the header ({', '.join(parameters)})")
    readme_hex = re.match(r"[0-9A-F]{2}\b", readme_code)
    if code and (not readme_hex or readme_hex.group(0) != code.group(1)):
        problems.append(f"{name}: command 0x{code.group(1)} in the header, '{readme_code}' in the README")
    if not code and readme_hex:
        problems.append(f"{name}: README gives command {readme_hex.group(0)}, the header none")


def check_statuses(header_text, readme_text, problems):
    values = {name: int(value, 0) for name, value in DEFINE.findall(header_text)}
    statuses = {name for name in values if name.startswith("TALVEX_STATUS_")}
    listed = set()
    for value, name in re.findall(r"^\| (0x[0-9A-F]{2}) \| `(TALVEX_STATUS_\w+)` \|", readme_text, re.M):
        listed.add(name)
        if values.get(name) != int(value, 16):
            problems.append(f"{name}: {value} in the README, {values.get(name)} in the header")
    if listed != statuses:
        problems.append(f"reader statuses: README has {sorted(listed)}, the header {sorted(statuses)}")


def main(header_path, readme_path, exports_path):
    header_text = open(header_path, encoding="utf-8").read()
    readme_text = open(readme_path, encoding="utf-8").read()
    names = [line.strip() for line in open(exports_path, encoding="utf-8") if re.match(r"[A-Za-z_]", line)]
    header, readme = header_exports(header_text), readme_rows(readme_text)
    problems = []
    for name in names:
        check_export(name, header, readme, problems)
    for name in sorted(set(header) - set(names)):
        problems.append(f"{name}: declared in the header but not in the export list")
    for name in sorted(set(readme) - set(names)):
        problems.append(f"{name}: in the README's API tables but not in the export list")
    check_statuses(header_text, readme_text, problems)
    if problems:
        print("\n".join(problems))
        return 1
    print(f"{len(names)} exports: header documented, README tables agree")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    sys.exit(main(*sys.argv[1:]))
