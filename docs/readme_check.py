#!/usr/bin/env python3
"""Checks the README and the documents of docs/ (a test of the test command).

    docs/readme_check.py ROOT

The README names both set-up commands; every local file that the README or a
document of docs/ links to exists, with the heading a link's "#anchor" names;
no line of them is longer than 100 characters. Prints each fault and exits 1
when there is one.
"""
import pathlib
import re
import sys

MAX_LINE = 100
SETUP_COMMANDS = ("./scripts/run", "./scripts/test")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, no punctuation, hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    found = set()
    in_code = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            in_code = not in_code
        elif not in_code and line.startswith("#"):
            found.add(anchor(line.lstrip("#")))
    return found


def check(root):
    faults = []
    readme = root / "README.md"
    if not readme.is_file():
        return ["README.md is missing"]
    text = readme.read_text(encoding="utf-8")
    for command in SETUP_COMMANDS:
        if command not in text:
            faults.append(f"README.md does not name the set-up command {command}")
    documents = [readme] + sorted((root / "docs").glob("*.md"))
    for doc in documents:
        name = doc.relative_to(root)
        lines = doc.read_text(encoding="utf-8").splitlines()
        for number, line in enumerate(lines, 1):
            if len(line) > MAX_LINE:
                faults.append(f"{name}:{number}: {len(line)} characters, more than {MAX_LINE}")
        for target in LINK.findall("\n".join(lines)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # a web address
            file, _, fragment = target.partition("#")
            linked = (doc.parent / file).resolve() if file else doc
            if not linked.exists():
                faults.append(f"{name} links to {target}, which does not exist")
            elif fragment and linked.suffix == ".md" and fragment not in anchors(linked):
                faults.append(f"{name} links to {target}, whose heading does not exist")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = check(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
