#!/bin/sh
# Runs after a desktop ended: records the logout and removes the X server's configuration.
#
#   PostLogout.sh [-d :N] [-u USER]
set -u

display=""
user=""
while [ $# -gt 0 ]; do
  case "$1" in
    -d) display="${2:-}"; shift ;;
    -u) user="${2:-}"; shift ;;
  esac
  shift
done
number=${display#:}
case "$number" in
  ""|*[!0-9]*) number="" ;;
esac
[ -n "$number" ] && rm -rf "/run/velkor/xorg/$number"
mkdir -p /var/log/velkor
printf '%s desktop %s of %s logged out\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "${display:--}" \
  "${user:--}" >> /var/log/velkor/logout.log
exit 0
