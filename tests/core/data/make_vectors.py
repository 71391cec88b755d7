#!/usr/bin/env python3
"""Writes the canonical-JSON and capability-token vectors that tests/core reads.

Made independently of the client's code: the canonical text comes from Python's own JSON writer
(keys sorted by code point, no white space, ASCII only) after integral reals are turned into
integers, the digests from hashlib, and every key and signature from the openssl command line.
Private keys live only in a temporary folder and are thrown away; only public keys, signed
objects and signatures are written.

Run from anywhere:  python3 tests/core/data/make_vectors.py
Needs python3 (standard library only) and the openssl command line (3.x).
"""

import base64
import hashlib
import json
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


# ---- canonical JSON, the independent way ----

class FloatLeaf(ValueError):
    pass


def integral(value):
    """Integral reals become integers; any other real is refused."""
    if isinstance(value, bool) or value is None or isinstance(value, (int, str)):
        return value
    if isinstance(value, float):
        if not math.isfinite(value) or value != math.floor(value):
            raise FloatLeaf("float leaf not allowed")
        return int(value)
    if isinstance(value, list):
        return [integral(v) for v in value]
    if isinstance(value, dict):
        return {str(k): integral(v) for k, v in value.items()}
    raise TypeError("unsupported type " + type(value).__name__)


def canonical_text(value):
    # Python sorts str keys by code point and, with ensure_ascii, escapes everything outside
    # 32..126 as \\u with lower-case hex (surrogate pairs above U+FFFF), using the short escapes
    # only for \\b \\t \\n \\f \\r, plus \\" and \\\\.
    return json.dumps(integral(value), sort_keys=True, separators=(",", ":"), ensure_ascii=True,
                      allow_nan=False)


def canonical_bytes(value):
    return canonical_text(value).encode("ascii")


def args_hash(value):
    return "sha256:" + hashlib.sha256(canonical_bytes(value)).hexdigest()


CANONICAL_CASES = [
    ("object keys sorted", {"b": 1, "a": [True, None, "x"]}),
    ("upper case before lower", {"a": 1, "B": 2, "ab": 3}),
    ("shorter prefix first", {"ab": 1, "a": 2, "": 3, "a\u0000": 4}),
    # By UTF-16 unit the emoji (D83D...) would sort before U+E000..U+FFFF; by code point it is last.
    ("code point order above U+FFFF", {"\U0001F600": 1, "\uffff": 2, "\ue000": 3, "z": 4, "\u00e9": 5}),
    ("nested maps sorted", {"z": {"y": [{"b": 0, "a": 1}], "x": {}}, "m": []}),
    ("every character below 128", "".join(chr(c) for c in range(128))),
    ("latin and bmp escapes", "\u00e9\u0100\u07ff\u0800\ud7ff\ue000\ufffd\uffff"),
    ("astral escapes", "\U0001F600\U00010000\U0010FFFF"),
    ("slash unescaped, quote and backslash escaped", "a/b\"c\\d"),
    ("empty containers", {"list": [], "map": {}, "text": ""}),
    ("scalars", [None, True, False, 0, -1, 42]),
    ("64-bit integers", [9223372036854775807, -9223372036854775808, 18446744073709551615]),
    ("integral reals", [2.0, -3.0, -0.0, 0.0, 1e15, 1e20, float(2 ** 70), 1.7976931348623157e308]),
    ("tool arguments", {"path": "src/main.cpp", "start_line": 10, "end_line": 20.0,
                        "pattern": "\\bfoo\\s*\\(", "content": "line 1\r\nline\t2\n\u00fcber \U0001F680"}),
]

CANONICAL_FAILURES = [
    ("fraction", 2.5),
    ("fraction deep inside", {"a": [1, {"b": 0.1}]}),
    ("tiny fraction", 1e-300),
]


def json_text(value):
    # The input as JSON text, so that reals stay reals (2.0) when the tests parse it.
    return json.dumps(value, ensure_ascii=False)


def canonical_vectors():
    ok = []
    for name, value in CANONICAL_CASES:
        text = canonical_text(value)
        ok.append({"name": name, "input": json_text(value), "canonical": text,
                   "args_hash": args_hash(value)})
    failures = []
    for name, value in CANONICAL_FAILURES:
        try:
            canonical_text(value)
        except FloatLeaf as e:
            failures.append({"name": name, "input": json_text(value), "error": str(e)})
        else:
            sys.exit("expected a failure for " + name)
    return {"ok": ok, "fail": failures}


# ---- RSA keys and PSS signatures through the openssl command line ----

def run(*args, data=None):
    return subprocess.run(args, input=data, check=True, capture_output=True).stdout


def em_len(bits):
    return (bits + 6) // 8


def pss_sign(key, message, salt, work):
    msg = os.path.join(work, "msg.bin")
    with open(msg, "wb") as f:
        f.write(message)
    sig = run("openssl", "dgst", "-sha256", "-sign", key,
              "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_mgf1_md:sha256",
              "-sigopt", "rsa_pss_saltlen:" + str(salt), msg)
    return sig


def pss_verifies(pub, message, sig, salt, work):
    msg = os.path.join(work, "msg.bin")
    sigf = os.path.join(work, "sig.bin")
    with open(msg, "wb") as f:
        f.write(message)
    with open(sigf, "wb") as f:
        f.write(sig)
    r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pub, "-signature", sigf,
                        "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_mgf1_md:sha256",
                        "-sigopt", "rsa_pss_saltlen:" + str(salt), msg], capture_output=True)
    return r.returncode == 0


def der_len(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der_int(v):
    body = v.to_bytes(v.bit_length() // 8 + 1, "big")  # leading zero keeps it positive
    return b"\x02" + der_len(len(body)) + body


def pem(label, der):
    b64 = base64.b64encode(der).decode()
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, "\n".join(lines), label)


def tiny_key_pem():
    """A PKCS #1 public key with a 264-bit modulus (emLen 33): too small for PSS with SHA-256.

    openssl refuses to make such a key, and no signature can exist for it, so only the public
    structure is written (the modulus need not factor)."""
    n = (1 << 263) | 0x1234567890ABCDEF1 | 1
    der = der_int(n) + der_int(65537)
    return pem("RSA PUBLIC KEY", b"\x30" + der_len(len(der)) + der)


NOW = 1700000000

ARGS = {"path": "notes/todo.md", "max_bytes": 4096, "encoding": "utf-8", "mode": "\u00e9\U0001F600"}


def base_token(key_name):
    # Keys deliberately not in canonical order: the signature covers the canonical bytes.
    return {
        "typ": "brindlet.cap",
        "v": 1,
        "tool": "read_file",
        "key_id": "key-" + key_name,
        "args_hash": args_hash(ARGS),
        "request_id": "req-7f3a",
        "call_id": "call-1",
        "iat": NOW,
        "exp": NOW + 300,
        "nonce": "nonce-" + key_name,
        "extra": {"note": "fields beyond the checked ones are signed too", "n": [1, 2.0]},
    }


def variants(key_name):
    """Signed tokens, each a change of the base token."""
    def changed(name, **fields):
        t = base_token(key_name)
        t["nonce"] = "nonce-%s-%s" % (key_name, name)
        for k, v in fields.items():
            if v is Ellipsis:
                t.pop(k)
            else:
                t[k] = v
        return name, t

    return [
        ("base", base_token(key_name)),
        changed("v_real", v=1.0),
        changed("v_text", v="1"),
        changed("v_two", v=2),
        changed("typ_other", typ="brindlet.other"),
        changed("key_id_number", key_id=7),
        changed("request_id_absent", request_id=...),
        changed("request_id_number", request_id=0),
        changed("request_id_empty", request_id=""),
        changed("call_id_absent", call_id=...),
        changed("nonce_absent", nonce=...),
        changed("exp_absent", exp=...),
        changed("exp_text", exp=str(NOW + 300)),
        changed("iat_text_bad", iat="soon"),
    ]


def cap_vectors(work):
    keys = []
    tokens = []
    objects = []
    for bits in (2048, 3072, 1025):
        name = "rsa%d" % bits
        key = os.path.join(work, name + ".key")
        run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits,
            "-out", key)
        spki = run("openssl", "pkey", "-in", key, "-pubout").decode()
        pkcs1 = run("openssl", "rsa", "-in", key, "-RSAPublicKey_out").decode()
        spki_file = os.path.join(work, name + ".pub")
        with open(spki_file, "w") as f:
            f.write(spki)
        salt = em_len(bits) - 34
        keys.append({"name": name, "bits": bits, "em_len": em_len(bits), "salt_len": salt,
                     "spki_pem": spki, "pkcs1_pem": pkcs1})

        for tname, token in variants(name):
            message = canonical_bytes(token)
            sig = pss_sign(key, message, "max", work)
            # The maximum salt is exactly emLen - 34, and openssl agrees when told so.
            if not pss_verifies(spki_file, message, sig, salt, work):
                sys.exit("max-salt signature does not verify with salt %d" % salt)
            tokens.append({"key": name, "name": tname, "token": token,
                           "canonical": message.decode("ascii"),
                           "sig": base64.b64encode(sig).decode()})

        # A valid PSS signature of the base token, but with a 32-byte salt.
        message = canonical_bytes(base_token(name))
        wrong = pss_sign(key, message, 32, work)
        if not pss_verifies(spki_file, message, wrong, 32, work) or pss_verifies(spki_file, message, wrong, salt, work):
            sys.exit("wrong-salt signature check failed")
        tokens.append({"key": name, "name": "base_salt_32", "token": base_token(name),
                       "canonical": message.decode("ascii"), "sig": base64.b64encode(wrong).decode()})

        # A signed update offer (the object that the update banner checks).
        offer = {"fn": "Brindlet-Setup-2.4.1.exe", "sha256": hashlib.sha256(b"installer").hexdigest(),
                 "v": "2.4.1", "key_id": "key-" + name}
        message = canonical_bytes(offer)
        objects.append({"key": name, "object": offer, "canonical": message.decode("ascii"),
                        "sig": base64.b64encode(pss_sign(key, message, "max", work)).decode()})

    return {
        "now": NOW,
        "args": ARGS,
        "args_hash": args_hash(ARGS),
        "keys": keys,
        "tiny_key_pem": tiny_key_pem(),
        "tokens": tokens,
        "objects": objects,
    }


def write(name, data):
    path = os.path.join(HERE, name)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        json.dump(data, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print("wrote", path)


def main():
    write("canonical_vectors.json", canonical_vectors())
    with tempfile.TemporaryDirectory() as work:
        write("cap_vectors.json", cap_vectors(work))


if __name__ == "__main__":
    main()
