#!/usr/bin/env python3
"""Checks the documentation pages: README.md and every docs/*.md of the repository.

A quoted file is announced by a line `<!-- file: PATH -->` (PATH relative to the repository)
directly followed by a fenced code block; the block must equal the file. Every relative link of
a page must lead to a file of the repository (and a `#part` to a heading of that page), and the
README must link every page of docs/. Every PATH given on the command line must be quoted in
some page.
Usage: check-readme-files.py [PATH ...]
"""
import difflib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
QUOTE = re.compile(r"^<!-- file: (\S+) -->\n(`{3,})[^\n]*\n(.*?)^\2$", re.MULTILINE | re.DOTALL)
FENCE = re.compile(r"^(`{3,}).*?^\1$", re.MULTILINE | re.DOTALL)
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6} (.+)$", re.MULTILINE)


def anchor(heading):
    """The part name GitHub gives a heading: lower case, punctuation dropped, spaces to '-'."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(page):
    text = FENCE.sub("", page.read_text(encoding="utf-8"))
    return {anchor(match.group(1)) for match in HEADING.finditer(text)}


def check_quotes(page, text, problems, quoted):
    for match in QUOTE.finditer(text):
        path, block = match.group(1), match.group(3)
        quoted.add(path)
        source = ROOT / path
        if not source.is_file():
            problems.append(f"{page} quotes {path}, which does not exist")
            continue
        actual = source.read_text(encoding="utf-8")
        if block != actual:
            diff = difflib.unified_diff(actual.splitlines(True), block.splitlines(True),
                                        f"{path}", f"{page} quoting {path}")
            problems.append("".join(diff))


def check_links(page, text, problems):
    linked = set()
    for match in LINK.finditer(FENCE.sub("", text)):
        target = match.group(1)
        if re.match(r"^[a-z]+:", target):
            continue  # a web address
        path, _, part = target.partition("#")
        destination = (page.parent / path).resolve() if path else page
        if not destination.exists():
            problems.append(f"{page.relative_to(ROOT)} links to {target}, which does not exist")
            continue
        linked.add(destination)
        if part and destination.suffix == ".md" and part not in anchors(destination):
            problems.append(f"{page.relative_to(ROOT)} links to {target}: no such heading")
    return linked


def main(argv):
    readme = ROOT / "README.md"
    pages = [readme] + sorted((ROOT / "docs").glob("*.md"))
    problems = []
    quoted = set()
    linked_from_readme = set()
    for page in pages:
        text = page.read_text(encoding="utf-8")
        check_quotes(page.relative_to(ROOT), text, problems, quoted)
        linked = check_links(page, text, problems)
        if page == readme:
            linked_from_readme = linked
    for page in pages[1:]:
        if page not in linked_from_readme:
            problems.append(f"README.md does not link {page.relative_to(ROOT)}")
    for path in argv[1:]:
        if path not in quoted:
            problems.append(f"no page quotes {path} (a `<!-- file: {path} -->` block)")
    for problem in problems:
        print(problem, file=sys.stderr)
    if not problems:
        print(f"{len(pages)} pages: {len(quoted)} quoted files match their sources, links lead "
              "to files and headings")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
