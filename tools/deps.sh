# Sourced by tools/test and tools/run: installs the packages of tools/packages.txt that are missing.
installMissing() {
  local root=$1 wanted missing=()
  mapfile -t wanted < <(grep -vE '^[[:space:]]*(#|$)' "$root/tools/packages.txt")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}
