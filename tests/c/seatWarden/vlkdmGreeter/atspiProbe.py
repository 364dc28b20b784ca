#!/usr/bin/python3
"""Prints, as JSON, the showing accessibles of one application on the accessibility bus, depth
first: [{"role", "name", "text", "sensitive", "box": [x, y, w, h]}, ...] (screen coordinates).
Prints null while the application is not on the bus.

    atspiProbe.py APPLICATION-NAME
"""

import json
import sys

import pyatspi

MAX_NODES = 2000


def walk(node, out):
    if node is None or len(out) >= MAX_NODES:
        return
    states = node.getState()
    if states.contains(pyatspi.STATE_SHOWING):
        entry = {"role": node.getRoleName(), "name": node.name, "text": None,
                 "sensitive": states.contains(pyatspi.STATE_SENSITIVE), "box": None}
        try:
            text = node.queryText()
            entry["text"] = text.getText(0, text.characterCount)
        except NotImplementedError:
            pass
        try:
            e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            entry["box"] = [e.x, e.y, e.width, e.height]
        except NotImplementedError:
            pass
        out.append(entry)
    for i in range(min(node.childCount, MAX_NODES)):
        walk(node.getChildAtIndex(i), out)


def main():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == sys.argv[1]:
            out = []
            walk(app, out)
            print(json.dumps(out))
            return 0
    print("null")
    return 0


if __name__ == "__main__":
    sys.exit(main())
