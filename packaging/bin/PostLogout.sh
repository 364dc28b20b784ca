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
# One line per logout: what the arguments hold beyond printable characters (a newline in a user
# name would forge a line) is written as '?'.
printable() {
  printf '%s' "$1" | LC_ALL=C tr -c '[:print:]' '?'
}
mkdir -p /var/log/velkor
printf '%s desktop %s of %s logged out\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
  "$(printable "${display:--}")" "$(printable "${user:--}")" >> /var/log/velkor/logout.log
exit 0
