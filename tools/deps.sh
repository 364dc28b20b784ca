# shellcheck shell=bash
# Sourced by tools/test and tools/run: installMissing LIST... installs the Debian packages named
# in the package lists (files of one name a line, "#" comments) that are missing.
installMissing() {
  local wanted missing=()
  mapfile -t wanted < <(cat "$@" | grep -vE '^[[:space:]]*(#|$)')
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}
