"""Every relative link of README.md and docs/*.md leads somewhere: the file (or folder)
exists, and a #anchor names a heading of the file it points into, as GitHub makes
anchors of headings. Links in code blocks and code spans are text, not links."""
import glob
import os
import re

import harness

LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^(```|~~~).*?^\1[^\n]*$", re.S | re.M)
CODE = re.compile(r"(`+).+?\1", re.S)


def documents():
    return [os.path.join(harness.SOURCE_DIR, "README.md")] + sorted(
        glob.glob(os.path.join(harness.SOURCE_DIR, "docs", "*.md")))


def prose(text):
    """The text without its code blocks and code spans."""
    return CODE.sub("", FENCE.sub("", text))


def anchors(path):
    """The anchors GitHub gives the headings of a Markdown file: lower case, punctuation
    dropped, blanks as hyphens, a repeated one numbered -1, -2, ..."""
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    seen = {}
    out = set()
    for heading in re.findall(r"^#{1,6}\s+(.*?)\s*#*\s*$", text, flags=re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.replace("`", "").lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out


def broken_links(path):
    with open(path, encoding="utf-8") as f:
        text = prose(f.read())
    broken = []
    for target in LINK.findall(text):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, flags=re.I):  # http:, https:, mailto:
            continue
        file_part, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        if not os.path.exists(dest):
            broken.append(f"{target}: no file {os.path.relpath(dest, harness.SOURCE_DIR)}")
        elif anchor and dest.endswith(".md") and anchor not in anchors(dest):
            broken.append(f"{target}: no heading with the anchor #{anchor}")
    return broken


def test_every_relative_link_of_the_readme_and_the_docs_resolves():
    docs = documents()
    assert len(docs) > 10, docs
    problems = {os.path.relpath(p, harness.SOURCE_DIR): broken_links(p) for p in docs}
    problems = {k: v for k, v in problems.items() if v}
    assert not problems, "\n".join(f"{k}: {'; '.join(v)}" for k, v in problems.items())


def test_the_link_check_finds_what_is_broken(tmp_path):
    # The check itself, on a document with every kind of link: it must not pass by
    # finding no links at all.
    (tmp_path / "other.md").write_text("# Other page\n\n## A `code` heading, with: punctuation\n\n## Again\n## Again\n")
    (tmp_path / "doc.md").write_text(
        "# Doc\n\n## Here\n\n"
        "[ok](other.md) [ok](other.md#other-page) [ok](other.md#a-code-heading-with-punctuation) "
        "[ok](other.md#again-1) [ok](#here) [ok](https://example.com/x.md) ![ok](other.md)\n"
        "[gone](missing.md) [bad anchor](other.md#nowhere) [bad local](#there) ![gone](missing.png)\n"
        "`[code](missing-in-code.md)`\n\n```md\n[fenced](missing-in-fence.md)\n```\n")
    broken = broken_links(str(tmp_path / "doc.md"))
    assert [b.split(":")[0] for b in broken] == ["missing.md", "other.md#nowhere", "#there", "missing.png"], broken
