#!/bin/sh
# Restarts the local display manager that serves XDMCP desktops.
if command -v systemctl >/dev/null 2>&1; then
  systemctl restart display-manager 2>/dev/null || true
fi
exit 0
