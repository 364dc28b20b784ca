#!/usr/bin/python3
"""Decodes a launcher stub's frame record (tests/c/seatWarden/seatKeeperStub.cpp) with python's
JSON reader: one line per frame, "<length> <members>", the members as nested [name, value] pairs
in document order (compact JSON). A malformed record ends with "error: <why>"."""
import json
import sys

import wardenRig

try:
    with open(sys.argv[1], "rb") as f:
        data = f.read()
except FileNotFoundError:
    sys.exit(0)
try:
    for length, members in wardenRig.decodeFrames(data):
        print(length, json.dumps(members, separators=(",", ":"), ensure_ascii=False))
except (wardenRig.RigError, ValueError) as e:
    print("error: %s" % e)
