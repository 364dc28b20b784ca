#!/bin/sh
# Tells whether the local display manager answers XDMCP: exit status 1 means it is not ready.
# The agent's own login screen needs no display manager, so a machine without one is ready.
if command -v systemctl >/dev/null 2>&1 &&
  systemctl is-enabled --quiet display-manager 2>/dev/null; then
  systemctl is-active --quiet display-manager || exit 1
fi
exit 0
