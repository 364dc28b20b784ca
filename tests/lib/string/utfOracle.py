"""Python's strict codecs as the oracle for the UTF converters.

Reads lines "<utf8|utf16|utf32> <hex bytes, little-endian units>" on standard input and answers
each with "ok" or "err <first bad unit> <end|bad>", followed by the UTF-8, UTF-16LE and UTF-32LE
hex of the text decoded before the error (all of it for "ok"). "end" means the input stops inside
a sequence.
"""
import sys

CODECS = {"utf8": ("utf-8", 1), "utf16": ("utf-16-le", 2), "utf32": ("utf-32-le", 4)}


def encodings(text):
    return " ".join(text.encode(c).hex() or "-" for c in ("utf-8", "utf-16-le", "utf-32-le"))


for line in sys.stdin:
    kind, _, data = line.strip().partition(" ")
    codec, unit = CODECS[kind]
    raw = bytes.fromhex(data)
    try:
        print("ok", encodings(raw.decode(codec, "strict")))
    except UnicodeDecodeError as e:
        why = "end" if "unexpected end" in e.reason or "truncated" in e.reason else "bad"
        prefix = raw[: e.start].decode(codec, "strict")
        print("err", e.start // unit, why, encodings(prefix))
