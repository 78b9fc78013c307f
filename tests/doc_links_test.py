#!/usr/bin/env python3
"""Every relative link of the Markdown documentation leads somewhere.

usage: doc_links_test.py ROOT          checks README.md, docs/*.md and examples/README.md
       doc_links_test.py --self-test   checks that broken links in a scratch tree are found

A link is [text](target) or ![alt](target) outside code. Its path, taken from the file's folder,
must exist in the tree; a #fragment must name a heading of the target page (or of the page itself
for a bare #fragment), made into an anchor the way the hosting sites do: lower case, punctuation
dropped, blanks as hyphens, a repeated heading numbered -1, -2, ...
"""

import pathlib
import re
import sys
import tempfile

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def prose_lines(text):
    """(number, line) for the lines of `text` outside fenced code."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def anchors(text):
    found = set()
    seen = {}
    for _, line in prose_lines(text):
        match = re.match(r"^#{1,6} (.*)$", line)
        if not match:
            continue
        # Code spans in a heading keep their words; only the backticks go.
        title = match.group(1).strip().lower().replace("`", "")
        slug = re.sub(r"[^\w\- ]", "", title).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def broken_links(page, root):
    """(line, target, reason) for every link of `page` that leads nowhere."""
    text = page.read_text(encoding="utf-8")
    problems = []
    for number, line in prose_lines(text):
        # A link written inside a code span is text, not a link.
        for target in LINK.findall(re.sub(r"`[^`]*`", "``", line)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # https:, mailto: and the like are not checked here
            path, _, fragment = target.partition("#")
            destination = (page.parent / path).resolve() if path else page.resolve()
            if not destination.exists():
                problems.append((number, target, "no such file"))
                continue
            if root.resolve() not in destination.parents and destination != root.resolve():
                problems.append((number, target, "outside the tree"))
                continue
            if fragment:
                if destination.suffix != ".md":
                    problems.append((number, target, "a fragment of a file that is not Markdown"))
                elif fragment not in anchors(destination.read_text(encoding="utf-8")):
                    problems.append((number, target, "no such heading"))
    return problems


def pages(root):
    found = [root / "README.md", root / "examples" / "README.md"]
    found += sorted((root / "docs").glob("*.md"))
    return [page for page in found if page.exists()]


def check(root):
    failures = 0
    for page in pages(root):
        for number, target, reason in broken_links(page, root):
            print(f"{page.relative_to(root)}:{number}: {target}: {reason}")
            failures += 1
    return failures


def self_test():
    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch)
        (root / "docs").mkdir()
        (root / "docs" / "page.md").write_text(
            "# A page\n\n## Twice\n\n## Twice\n\n## `--k` and `min`\n\nBack to [README](../README.md).\n")
        (root / "README.md").write_text(
            "# Top\n\n"
            "[fine](docs/page.md) [fine](docs/page.md#twice-1) [fine](docs/page.md#--k-and-min)\n"
            "[fine](#top) ![fine](docs/page.md)\n"
            "```sh\n[ignored](nowhere.md)\n```\n"
            "`[ignored](nowhere.md)`\n"
            "[missing file](docs/nowhere.md)\n"
            "[missing heading](docs/page.md#thrice)\n"
            "[missing local heading](#bottom)\n"
            "[escapes](../../etc/passwd)\n")
        expected = [
            (9, "docs/nowhere.md", "no such file"),
            (10, "docs/page.md#thrice", "no such heading"),
            (11, "#bottom", "no such heading"),
            (12, "../../etc/passwd", "outside the tree"),
        ]
        found = broken_links(root / "README.md", root)
        if found != expected:
            print(f"self-test: expected {expected}, found {found}")
            return 1
        if broken_links(root / "docs" / "page.md", root):
            print("self-test: a page whose links all resolve was reported")
            return 1
    print("self-test: every broken link found, none reported wrongly")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    failures = check(root)
    checked = ", ".join(str(page.relative_to(root)) for page in pages(root))
    print(f"{failures} broken links in {checked}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
