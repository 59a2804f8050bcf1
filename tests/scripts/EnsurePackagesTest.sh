#!/usr/bin/env bash
# scripts/ensure-packages against stand-ins for dpkg-query, apt-get, sudo and id on PATH: what
# it says before it installs, NO_INSTALL, a refused sudo and a failed install, for required and
# optional packages. The stand-ins log their calls to the file the script's messages go to, so
# the order of saying and asking shows.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fakes=$work/bin
mkdir "$fakes"

# dpkg-query: every package installed but those in MISSING (ALL: none installed).
cat >"$fakes/dpkg-query" <<'EOS'
#!/usr/bin/env bash
package=${*: -1}
[[ $MISSING == ALL || " $MISSING " == *" $package "* ]] && exit 1
printf 'install ok installed'
EOS
# apt-get: logs its call; an install of a package in UNAVAILABLE fails.
cat >"$fakes/apt-get" <<'EOS'
#!/usr/bin/env bash
echo "CALL apt-get $*" >>"$LOG"
for word in "$@"; do [[ " $UNAVAILABLE " == *" $word "* ]] && exit 100; done
exit 0
EOS
# sudo: logs its call; refuses when SUDO is "refuse", else runs the command.
cat >"$fakes/sudo" <<'EOS'
#!/usr/bin/env bash
echo "CALL sudo $*" >>"$LOG"
[[ $SUDO == refuse ]] && exit 1
[[ $1 == -v ]] && exit 0
exec "$@"
EOS
# id: the user id in USER_ID.
printf '#!/usr/bin/env bash\necho "$USER_ID"\n' >"$fakes/id"
chmod +x "$fakes"/*

failures=0
# case NAME STATUS USER_ID SUDO MISSING UNAVAILABLE NO_INSTALL: runs the script, checks its status.
case_run() {
  local name=$1 status=$2
  log=$work/$name.log
  : >"$log"
  local got=0
  env PATH="$fakes:$PATH" LOG="$log" USER_ID="$3" SUDO="$4" MISSING="$5" UNAVAILABLE="$6" \
    NO_INSTALL="$7" "$root/scripts/ensure-packages" 2>>"$log" || got=$?
  if [[ $got -ne $status ]]; then
    echo "$name: exit status $got, expected $status"; cat "$log"; failures=$((failures + 1))
  fi
}
# expect NAME PATTERN...: each extended regular expression matches a line of the log, in order.
expect() {
  local name=$1 at=0 line
  shift
  for pattern in "$@"; do
    line=$(tail -n +$((at + 1)) "$work/$name.log" | grep -n -m1 -E -e "$pattern" | cut -d: -f1) || true
    if [[ -z $line ]]; then
      echo "$name: no line matching '$pattern' after line $at of:"; cat "$work/$name.log"
      failures=$((failures + 1)); return
    fi
    at=$((at + line))
  done
}
# absent NAME PATTERN: no line of the log matches.
absent() {
  if grep -q -E -e "$2" "$work/$1.log"; then
    echo "$1: a line matches '$2':"; cat "$work/$1.log"; failures=$((failures + 1))
  fi
}

case_run nothing-missing 0 0 allow "" "" ""
[[ -s $work/nothing-missing.log ]] && { echo "nothing-missing: said or ran something:"; cat "$work/nothing-missing.log"; failures=$((failures + 1)); }

case_run no-install-optional 0 0 allow "gdb swtpm" "" 1
expect no-install-optional "NO_INSTALL.*not installing gdb.*debugger" "NO_INSTALL.*not installing swtpm;.*TPM"
absent no-install-optional "^CALL"

case_run no-install-required 1 0 allow "cmake gdb" "" 1
expect no-install-required "not installing gdb" "NO_INSTALL.*cannot go on without cmake"
absent no-install-required "^CALL"

case_run sudo-refused-optional 0 1000 refuse "qemu-system-x86" "" ""
expect sudo-refused-optional "installing qemu-system-x86 \(through sudo\), for the boots in QEMU" \
  "^CALL sudo -v" "sudo refused: not installing qemu-system-x86; skipped without it: the boots in QEMU"
absent sudo-refused-optional "^CALL (sudo )?(env .*)?apt-get"

case_run sudo-refused-required 1 1000 refuse "ninja-build" "" ""
expect sudo-refused-required "installing the required packages ninja-build \(through sudo\)" \
  "^CALL sudo -v" "sudo refused: the build cannot go on without ninja-build"

case_run sudo-allowed 0 1000 allow "cmake lcov" "" ""
expect sudo-allowed "required packages cmake" "installing lcov" "^CALL sudo -v" \
  "^CALL sudo apt-get update" "^CALL sudo env DEBIAN_FRONTEND=noninteractive apt-get install .* cmake$" \
  "^CALL sudo env DEBIAN_FRONTEND=noninteractive apt-get install .* lcov$"

case_run root-one-unavailable 0 0 refuse "gdb swtpm" "swtpm" ""
expect root-one-unavailable "installing gdb \(as root\)" "^CALL apt-get update" \
  "^CALL apt-get install .* gdb$" "^CALL apt-get install .* swtpm$" \
  "could not install swtpm; skipped without it: .*TPM"
absent root-one-unavailable "^CALL sudo"

case_run root-required-unavailable 1 0 refuse "cmake" "cmake" ""
expect root-required-unavailable "^CALL apt-get install .* cmake$" "could not install the required packages cmake"

# The README's table of what the commands install names the script's groups, row for row.
every=$(sed -n '/^| `cmake /,/^$/p' "$root/README.md" | cut -d'`' -f2)
case_run readme-groups 1 0 allow ALL "" 1
said=$( (grep -oE 'cannot go on without [^(]*' "$work/readme-groups.log" | sed 's/cannot go on without //'
         grep -oE 'not installing [^;]*' "$work/readme-groups.log" | sed 's/not installing //') |
       sed 's/ *$//')
if [[ $(sort <<<"$every") != $(sort <<<"$said") ]]; then
  echo "readme-groups: the README's table and the script's groups differ:"
  diff <(sort <<<"$every") <(sort <<<"$said") || true
  failures=$((failures + 1))
fi

[[ $failures -eq 0 ]] || exit 1
echo "ensure-packages: every case as expected"
