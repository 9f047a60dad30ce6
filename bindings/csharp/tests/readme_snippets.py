#!/usr/bin/env python3
"""Every csharp block of the READMEs given, compiled as its reader would compile it (with
Talvex.cs, Reader.cs and the generated CardModel.g.cs, mcs -warnaserror) and run under mono with a dllmap config, against the
emulated reader's demo cards. Exits 1 naming each block that failed.

usage: readme_snippets.py MCS MONO CSHARP_DIR CONFIG README...
"""

import os
import re
import subprocess
import sys
import tempfile

BLOCK = re.compile(r"^```csharp\n(.*?)^```", re.S | re.M)


def main(mcs: str, mono: str, csharp: str, config: str, readmes: list) -> int:
    failures = []
    environment = {k: v for k, v in os.environ.items() if k != "PELLAM_LINK"}
    with tempfile.TemporaryDirectory() as work:
        count = 0
        for readme in readmes:
            with open(readme, encoding="utf-8") as f:
                text = f.read()
            for match in BLOCK.finditer(text):
                count += 1
                line = text.count("\n", 0, match.start()) + 1
                where = f"{readme}:{line}"
                source = os.path.join(work, f"block{count}.cs")
                program = os.path.join(work, f"block{count}.exe")
                with open(source, "w", encoding="utf-8") as f:
                    f.write(match.group(1))
                with open(config, encoding="utf-8") as f, open(program + ".config", "w") as out:
                    out.write(f.read())
                steps = [[mcs, "-warnaserror", "-nologo", "-out:" + program, source,
                          os.path.join(csharp, "Talvex.cs"), os.path.join(csharp, "Reader.cs"),
                          os.path.join(csharp, "CardModel.g.cs")],
                         [mono, program]]
                for step in steps:
                    done = subprocess.run(step, capture_output=True, text=True, env=environment,
                                          cwd=work, timeout=120)
                    if done.returncode != 0:
                        failures.append(f"{where}: {os.path.basename(step[0])} exited "
                                        f"{done.returncode}\n{done.stdout}{done.stderr}")
                        break
        if count == 0:
            failures.append("no csharp block found")
    for failure in failures:
        print("FAILED:", failure, file=sys.stderr)
    print(f"C# blocks of the READMEs: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]))
