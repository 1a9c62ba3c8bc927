"""The documents name only what the repository has: every path in backticks
that starts at a top-level folder (with * as a wildcard), and every relative
link, exists."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
TOP = ("src", "docs", "tools", "tests", "python", "virtual", "examples", "bench", "cmake",
       "include", ".ci")
PATH = re.compile(r"`((?:" + "|".join(re.escape(t) for t in TOP) + r")/[A-Za-z0-9_./*-]*)`")
LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")


def named_paths(text):
    return {m.group(1).rstrip(".") for m in PATH.finditer(text)}


def links(text):
    return {m.group(1) for m in LINK.finditer(text) if "://" not in m.group(1)}


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: p.name)
def test_every_path_a_document_names_exists(document):
    text = document.read_text()
    missing = [p for p in sorted(named_paths(text)) if not list(ROOT.glob(p.rstrip("/")))]
    missing += [f"link {link}" for link in sorted(links(text))
                if not (document.parent / link).exists()]
    assert not missing, f"{document.relative_to(ROOT)} names what is not there: {missing}"


def test_the_path_pattern_finds_paths_and_globs():
    """The check itself: a path with a wildcard, one ending a sentence, and a
    link, each read as a repository path."""
    text = "see `src/sensor/csi_*`, `tools/stages/nothing.sh`. [a](controls.md) [b](http://x)"
    assert named_paths(text) == {"src/sensor/csi_*", "tools/stages/nothing.sh"}
    assert links(text) == {"controls.md"}
