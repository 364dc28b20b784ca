#!/bin/sh
# Starts the X server of one desktop on the memory-framebuffer driver vlkmem_drv.
#
#   StartXServer.sh -d :N [-m] [-c]
#
# -c asks the local display manager for a login screen over XDMCP. The X server replaces this
# script, so the session launcher that started it receives the server's ready signal (SIGUSR1)
# and can stop it with SIGTERM; XAUTHORITY names the display's authority file.
set -eu

display=""
xdmcp=""
while [ $# -gt 0 ]; do
  case "$1" in
    -d) display="${2:-}"; shift ;;
    -c) xdmcp=1 ;;
    -m) ;;
  esac
  shift
done
case "$display" in
  :[0-9]*) ;;
  *) echo "StartXServer.sh: no display given (-d :N)" >&2; exit 2 ;;
esac
number=${display#:}
case "$number" in
  *[!0-9]*) echo "StartXServer.sh: bad display $display" >&2; exit 2 ;;
esac

width=1920
height=1080
# The screen size, from a root-owned settings file of shell assignments. This script runs as
# root and the file is run as shell code: only a regular file that root owns and that neither
# its group nor others may write, in a folder of the same kind, is read.
settings=/etc/velkor/xserver.conf
trusted() {
  [ -e "$1" ] && [ ! -L "$1" ] || return 1
  set -- $(stat -c '%u %a' "$1") || return 1
  [ "$1" = 0 ] && [ $((0$2 & 022)) -eq 0 ]
}
if [ -e "$settings" ] || [ -L "$settings" ]; then
  if [ ! -f "$settings" ] || ! trusted "$settings" || ! trusted "${settings%/*}"; then
    echo "StartXServer.sh: $settings must be a file of root's that only root may write" >&2
    exit 2
  fi
  . "$settings"
fi
case "$width$height" in
  *[!0-9]*|"") echo "StartXServer.sh: bad size ${width}x$height" >&2; exit 2 ;;
esac

run=/run/velkor/xorg/$number
mkdir -p "$run/conf.d"
# Xorg reports an empty configuration folder as an error.
echo "# Private configuration folder of display $display." > "$run/conf.d/00-velkor.conf"
# The driver offers four outputs; only the first is lit at start, with the configured size as its
# preferred mode. The others stay connected but off until a client lays them out through RandR.
# (A Modes line in the Screen section would light all four as clones of one mode.)
cat > "$run/xorg.conf" <<CONF
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "AutoBindGPU" "false"
  Option "BlankTime" "0"
  Option "StandbyTime" "0"
  Option "SuspendTime" "0"
  Option "OffTime" "0"
EndSection
Section "Device"
  Identifier "vlkdev"
  Driver "vlkmem"
  Option "Monitor-Virtual1" "vlkmon"
  Option "Monitor-Virtual2" "vlkspare"
  Option "Monitor-Virtual3" "vlkspare"
  Option "Monitor-Virtual4" "vlkspare"
EndSection
Section "Monitor"
  Identifier "vlkmon"
  HorizSync 5-1000
  VertRefresh 5-1000
  Option "PreferredMode" "${width}x${height}"
EndSection
Section "Monitor"
  Identifier "vlkspare"
  HorizSync 5-1000
  VertRefresh 5-1000
  Option "Disable" "true"
EndSection
Section "Screen"
  Identifier "vlkscreen"
  Device "vlkdev"
  Monitor "vlkmon"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
  EndSubSection
EndSection
CONF

mkdir -p /var/log/velkor
set -- "$display" -config "$run/xorg.conf" -configdir "$run/conf.d" \
  -logfile "/var/log/velkor/Xorg.$number.log" -nolisten tcp -novtswitch -noreset
[ -n "${XAUTHORITY:-}" ] && set -- "$@" -auth "$XAUTHORITY"
[ -n "$xdmcp" ] && set -- "$@" -query localhost
exec /usr/lib/xorg/Xorg "$@"
