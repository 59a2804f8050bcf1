#!/usr/bin/env bash
# scripts/fetch-source under apt configurations of the test's own: the Debian entries this
# machine's packages come from, written as a deb822 file with Signed-By and no source entry
# (how Debian's images ship) and as one-line entries, with private lists. Each must download
# EDK2's source package (the installed release's, and Debian 13's for the deb822 form), and
# neither may change /etc/apt or the machine's package lists.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
state() {
  find /etc/apt /var/lib/apt/lists -maxdepth 3 \( -type f -o -type l \) -not -name lock \
    -printf '%p %m %s %T@\n' | sort
}
before=$(state)

mapfile -t entries < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Created-By: Packages' 'Origin: Debian' | sort -u)
[[ ${#entries[@]} -gt 0 ]] || { echo "no Debian entry among this machine's apt sources" >&2; exit 1; }

# An apt configuration of its own in $1 whose sources file is $2's output.
configure() {
  local dir=$work/$1
  mkdir -p "$dir/parts" "$dir/lists/partial" "$dir/cache"
  "$2" >"$dir/parts/fixture.$3"
  cat >"$dir/apt.conf" <<EOC
Dir::Etc::SourceList "$dir/none.list";
Dir::Etc::SourceParts "$dir/parts";
Dir::State::Lists "$dir/lists";
Dir::Cache "$dir/cache";
EOC
}
deb822() {
  local uri release component
  for entry in "${entries[@]}"; do
    read -r uri release component <<<"$entry"
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: %s\n\n' \
      "$uri" "$release" "$component" "$keyring"
  done
}
one_line() {
  for entry in "${entries[@]}"; do echo "deb [signed-by=$keyring] $entry"; done
}
configure deb822 deb822 sources
configure one-line one_line list

fetch() {
  local config=$1 name=$2
  shift 2
  local dsc
  dsc=$(APT_CONFIG=$work/$config/apt.conf "$root/scripts/fetch-source" "$work/$name" edk2 "$@")
  [[ -f $dsc && -f $(dirname "$dsc")/$(grep -m1 -oE '[^ ]+\.orig\.tar\.xz$' "$dsc") ]] ||
    { echo "$config: no source package downloaded ($dsc)" >&2; exit 1; }
  echo "$config ${*:-installed release}: $(basename "$dsc")"
}
fetch deb822 installed-822
fetch one-line installed-one-line
fetch deb822 trixie-822 trixie

after=$(state)
if [[ "$before" != "$after" ]]; then
  diff <(echo "$before") <(echo "$after") >&2 || true
  echo "/etc/apt or the machine's package lists changed" >&2
  exit 1
fi
apt-cache policy >/dev/null 2>"$work/policy.err" && ! grep -q '^E:' "$work/policy.err" ||
  { cat "$work/policy.err" >&2; echo "apt no longer reads its sources" >&2; exit 1; }
