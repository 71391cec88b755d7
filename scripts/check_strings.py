#!/usr/bin/env python3
"""Checks the translation table in src/core/i18n/strings_table.cpp.

Both languages must hold the same keys, each once, with non-empty texts and the same "{name}"
placeholders; the table must hold the expected number of keys; and every key that the code under
src/ passes to a tr call as a literal must be in the table.

  scripts/check_strings.py            check, print problems, exit 1 when there are any
  scripts/check_strings.py --list     print the keys in table order
"""
import argparse
import re
import sys
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TABLE = ROOT / "src" / "core" / "i18n" / "strings_table.cpp"
EXPECTED_KEYS = 353

ARRAY_RE = re.compile(r"const\s+Entry\s+(k\w+)\s*\[\]\s*=\s*\{")
ENTRY_RE = re.compile(r'^\s*\{"([^"\\]*)",\s*"((?:[^"\\]|\\.)*)"\},\s*$')
PLACEHOLDER_RE = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")
KEY_RE = re.compile(r"^[a-z][a-z0-9]*(?:_[a-z0-9]+)*(?:[A-Z][a-zA-Z0-9]*)?$")
# A literal first argument of tr(...) or second argument of trIn(lang, ...), as a plain literal,
# QStringLiteral(...), QLatin1String(...), QString(...) or u"...".
WRAP = r'(?:(?:QStringLiteral|QLatin1String|QLatin1StringView|QString|QStringView)\s*\(\s*|u8?)?'
TR_RE = re.compile(r'\btr\s*\(\s*' + WRAP + r'"([^"\\]*)"')
TR_IN_RE = re.compile(r'\btrIn\s*\([^,()]*(?:\([^()]*\))?[^,()]*,\s*' + WRAP + r'"([^"\\]*)"')


def unescape(text):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def read_table(path=TABLE):
    """Returns {array name: [(key, text, line number)]}, and lines inside arrays that are not entries."""
    arrays, current, stray = {}, None, []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        start = ARRAY_RE.search(line)
        if start:
            current = arrays.setdefault(start.group(1), [])
            continue
        if current is None:
            continue
        if line.strip() == "};":
            current = None
            continue
        entry = ENTRY_RE.match(line)
        if entry:
            current.append((entry.group(1), unescape(entry.group(2)), number))
        elif line.strip() and not line.strip().startswith("//") and line.strip() != "{nullptr, nullptr},":
            stray.append((number, line))
    return arrays, stray


def used_keys(src=ROOT / "src"):
    """Key-shaped literals passed to tr/trIn anywhere under src/, with where they appear."""
    uses = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".h") or path == TABLE:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for regex in (TR_RE, TR_IN_RE):
            for m in regex.finditer(text):
                key = m.group(1)
                if KEY_RE.match(key):
                    line = text.count("\n", 0, m.start()) + 1
                    uses.setdefault(key, []).append(f"{path.relative_to(ROOT)}:{line}")
    return uses


def check(expected=EXPECTED_KEYS):
    problems = []
    arrays, stray = read_table()
    for number, line in stray:
        problems.append(f"line {number}: not a one-line entry: {line.strip()}")
    en, ar = arrays.get("kEnglish"), arrays.get("kArabic")
    if en is None or ar is None:
        return ["the table must define kEnglish and kArabic"]
    maps = {}
    for name, entries in (("en", en), ("ar", ar)):
        counts = Counter(k for k, _, _ in entries)
        for key, n in counts.items():
            if n > 1:
                problems.append(f"{name}: key {key} appears {n} times")
        for key, text, number in entries:
            if not KEY_RE.match(key):
                problems.append(f"{name}: line {number}: key {key!r} is not lower snake case")
            if not text.strip():
                problems.append(f"{name}: line {number}: key {key} has an empty text")
        maps[name] = {k: t for k, t, _ in entries}
    for key in maps["en"].keys() - maps["ar"].keys():
        problems.append(f"ar: missing key {key}")
    for key in maps["ar"].keys() - maps["en"].keys():
        problems.append(f"en: missing key {key}")
    for key in maps["en"].keys() & maps["ar"].keys():
        pe = sorted(PLACEHOLDER_RE.findall(maps["en"][key]))
        pa = sorted(PLACEHOLDER_RE.findall(maps["ar"][key]))
        if pe != pa:
            problems.append(f"{key}: placeholders differ: en {pe} ar {pa}")
    if len(maps["en"]) != expected:
        problems.append(f"en holds {len(maps['en'])} keys, expected {expected}")
    for key, where in sorted(used_keys().items()):
        if key not in maps["en"]:
            problems.append(f"key {key} used at {', '.join(where)} is not in the table")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print the keys in table order")
    parser.add_argument("--expect", type=int, default=EXPECTED_KEYS, help="expected number of keys")
    args = parser.parse_args()
    if args.list:
        arrays, _ = read_table()
        for key, _, _ in arrays.get("kEnglish", []):
            print(key)
        return 0
    problems = check(args.expect)
    for p in problems:
        print(p, file=sys.stderr)
    if not problems:
        arrays, _ = read_table()
        print(f"ok: {len(arrays['kEnglish'])} keys in en and ar")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
