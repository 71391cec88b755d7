#!/usr/bin/env python3
"""Writes the fixture of the composition cap test: a history and a typed text whose composed
message is exactly 44,001 UTF-16 units long, and the capped message the client must send.

The composition is written here from the rules alone, without the client's code, so that the two
can be compared. Lengths count UTF-16 units, as the client does.

Run from this folder:  python3 compose_cap.py
Writes compose_cap_input.json and compose_cap_expected.txt.
"""
import json
import math
import random
import unicodedata

WINDOW = 14
USER_LIMIT = 1200
ASSISTANT_LIMIT = 700
CAP = 44000
CAP_HEAD = 31000
CAP_TAIL = 12000
TRUNC = " [...truncated...] "
TRIMMED = "\n …[trimmed] …\n"
ORIG_OPEN = "[the original request that started this conversation]"
ORIG_CLOSE = "[/original request]\n"
RECENT_OPEN = ("[recent conversation — background; the task is the final line below. A short follow-up "
               "that ASKS for something refers to this thread, not a new subject; a bare acknowledgement "
               "(thanks / ok / good job) asks for nothing — answer it in one line and do not redo the work]")
RECENT_CLOSE = "[/recent conversation]\n"


def units(s):
    """The UTF-16 code units of a text."""
    b = s.encode("utf-16-le", "surrogatepass")
    return [b[i] | (b[i + 1] << 8) for i in range(0, len(b), 2)]


def text(us):
    return b"".join(u.to_bytes(2, "little") for u in us).decode("utf-16-le", "surrogatepass")


def ulen(s):
    return len(units(s))


def is_high(u):
    return 0xD800 <= u <= 0xDBFF


def is_low(u):
    return 0xDC00 <= u <= 0xDFFF


def head(s, n):
    us = units(s)
    if n >= len(us):
        return s
    if n > 0 and is_high(us[n - 1]) and is_low(us[n]):
        n -= 1
    return text(us[:n])


def tail(s, n):
    us = units(s)
    if n >= len(us):
        return s
    start = len(us) - n
    if is_low(us[start]) and is_high(us[start - 1]):
        start += 1
    return text(us[start:])


def is_ws(c):
    return c in "\t\n\x0b\x0c\r\x85" or unicodedata.category(c) in ("Zs", "Zl", "Zp")


def fold(s):
    out, gap = [], False
    for c in s:
        if is_ws(c):
            gap = True
            continue
        if gap and out:
            out.append(" ")
        gap = False
        out.append(c)
    return "".join(out)


def rstrip_ws(s):
    while s and is_ws(s[-1]):
        s = s[:-1]
    return s


def lstrip_ws(s):
    while s and is_ws(s[0]):
        s = s[1:]
    return s


def cut_user(s):
    return head(s, USER_LIMIT) + "…" if ulen(s) > USER_LIMIT else s


def clip(s, newest):
    if ulen(s) <= ASSISTANT_LIMIT:
        return s
    room = ASSISTANT_LIMIT - ulen(TRUNC)
    t = math.floor((0.7 if newest else 0.4) * room + 0.5)
    return rstrip_ws(head(s, room - t)) + TRUNC + lstrip_ws(tail(s, t))


def compose_uncapped(history, typed):
    window = history[-WINDOW:] if len(history) > WINDOW else history
    start = len(history) - len(window)
    out = []
    users = [i for i, m in enumerate(history) if m["role"] == "user"]
    if users and users[0] < start:
        out.append(ORIG_OPEN + "\n")
        out.append(cut_user(fold(history[users[0]]["content"])) + "\n")
        out.append(ORIG_CLOSE + "\n")
    out.append(RECENT_OPEN + "\n")
    newest = max((i for i, m in enumerate(window) if m["role"] != "user"), default=-1)
    for i, m in enumerate(window):
        c = fold(m["content"])
        if m["role"] == "user":
            out.append("User: " + cut_user(c) + "\n")
        else:
            out.append("Assistant: " + clip(c, i == newest) + "\n")
    out.append(RECENT_CLOSE + "\n")
    out.append(typed)
    return "".join(out)


def cap(s):
    if ulen(s) <= CAP:
        return s
    return head(s, CAP_HEAD) + TRIMMED + tail(s, CAP_TAIL)


WORDS = ["alpha", "build", "cache", "delta", "émigré", "façade", "naïve", "κόσμε", "данные", "مرحبا",
         "数据库", "🙂", "🚀", "x", "ok", "tests", "the", "of", "and", "git", "patch"]
SPACES = [" ", " ", " ", "  ", "\t", "\n", "\r\n", "\u00a0", "\u2028", "\u202f", " \n\t "]


def prose(rng, n_units):
    """Words and assorted whitespace, at least n_units long."""
    parts = []
    while ulen("".join(parts)) < n_units:
        parts.append(rng.choice(WORDS))
        parts.append(rng.choice(SPACES))
    return "".join(parts)


def main():
    rng = random.Random(20240611)
    history = [
        {"role": "user", "content": "  Please refactor the\tparser,\n\nkeep the API.  " + prose(rng, 1500)},
        {"role": "assistant", "content": "Sure — here is the plan."},
    ]
    lengths = [300, 1199, 1200, 1201, 2000, 650, 699, 700, 701, 3000, 150, 5000, 800, 40]
    for i, n in enumerate(lengths):
        role = "user" if i % 2 == 0 else ("tool" if i == 5 else "assistant")
        history.append({"role": role, "content": prose(rng, n)})

    block = compose_uncapped(history, "")
    need = CAP + 1 - ulen(block)
    # The typed text fills the rest. With this seed neither cut meets a surrogate pair, so the capped
    # text has its full 43,015 units (asserted below).
    typed = "Now also " + prose(rng, need)
    typed = text(units(typed)[:need])
    while is_high(units(typed)[-1]):  # never end on half a pair
        typed = text(units(typed)[:-1]) + "z"
    full = compose_uncapped(history, typed)
    assert ulen(full) == CAP + 1, ulen(full)
    expected = cap(full)
    assert ulen(expected) == 43015, ulen(expected)

    with open("compose_cap_input.json", "w", encoding="utf-8") as f:
        json.dump({"history": history, "text": typed, "composed_length": ulen(full)}, f,
                  ensure_ascii=False, indent=1)
    with open("compose_cap_expected.txt", "w", encoding="utf-8", newline="") as f:
        f.write(expected)


if __name__ == "__main__":
    main()
