#!/usr/bin/env python3
"""Checks that the README quotes source files verbatim.

A quoted file is announced by a line `<!-- file: PATH -->` (PATH relative to the repository)
directly followed by a fenced code block; the block must equal the file. Every PATH given on
the command line must be quoted at least once.
Usage: check-readme-files.py README.md [PATH ...]
"""
import difflib
import pathlib
import re
import sys

QUOTE = re.compile(r"^<!-- file: (\S+) -->\n(`{3,})[^\n]*\n(.*?)^\2$", re.MULTILINE | re.DOTALL)


def main(argv):
    readme = pathlib.Path(argv[1])
    root = readme.resolve().parent
    text = readme.read_text(encoding="utf-8")
    problems = []
    quoted = set()
    for match in QUOTE.finditer(text):
        path, block = match.group(1), match.group(3)
        quoted.add(path)
        source = root / path
        if not source.is_file():
            problems.append(f"{readme} quotes {path}, which does not exist")
            continue
        actual = source.read_text(encoding="utf-8")
        if block != actual:
            diff = difflib.unified_diff(actual.splitlines(True), block.splitlines(True),
                                        f"{path}", f"{readme} quoting {path}")
            problems.append("".join(diff))
    for path in argv[2:]:
        if path not in quoted:
            problems.append(f"{readme} does not quote {path} (a `<!-- file: {path} -->` block)")
    for problem in problems:
        print(problem, file=sys.stderr)
    if not problems:
        print(f"{readme}: {len(quoted)} quoted files match their sources")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
