#!/usr/bin/env bash
# A long-running script stopped by a signal ends every process it started and leaves nothing in
# its temporary folder. Usage: StopTest.sh mutate|store-threshold SIGNAL...
#   mutate           scripts/mutate on one CPU (taskset) with MUTATE_JOBS=4, which must take one
#                    job, stopped while it builds its scratch copy
#   store-threshold  scripts/measure-store-threshold, stopped while its QEMU machines boot (FWPACK
#                    names fwpack; exits 77, skipped, without QEMU or Debian's IA-32 firmware)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
which=$1
shift
work=$(mktemp -d)
pid=""
trap '[[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT

case $which in
  mutate)
    printf 'module/board/BoardMode.cpp | STRAP_GPIO_BIT0 = 16; | STRAP_GPIO_BIT0 = 17;\n' >"$work/mutants.txt"
    command=(taskset -c "$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')" "$root/scripts/mutate" "$work/mutants.txt")
    busy=cc1plus   # the scratch copy's build is under way
    said="(builds and ctest -j 1)"
    ;;
  store-threshold)
    for file in /usr/bin/qemu-system-i386 /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd; do
      [[ -f $file ]] || { echo "skipped: $file (Debian packages qemu-system-x86, ovmf-ia32) is not installed"; exit 77; }
    done
    command=("$root/scripts/measure-store-threshold" --firmware ia32 --jobs 2 --points 0x1000,0x2000 --limit 120)
    busy=qemu-system-i38
    said=""
    ;;
  *) echo "usage: StopTest.sh mutate|store-threshold SIGNAL..." >&2; exit 2 ;;
esac

# The processes below $1, by their parent links.
below() {
  local pids=("$1") found=() parent child
  declare -A children=()
  while read -r child parent; do children[$parent]+=" $child"; done < <(ps -e -o pid=,ppid=)
  while [[ ${#pids[@]} -gt 0 ]]; do
    parent=${pids[0]}
    pids=("${pids[@]:1}")
    for child in ${children[$parent]:-}; do found+=("$child"); pids+=("$child"); done
  done
  echo "${found[@]}"
}
alive() { [[ -n $(ps -o stat= -p "$1" 2>/dev/null | grep -v Z) ]]; }

failures=0
for name in "$@"; do
  number=$(kill -l "$name")
  mkdir "$work/tmp"
  TMPDIR=$work/tmp MUTATE_JOBS=4 "${command[@]}" >"$work/out" 2>&1 &
  pid=$!
  for ((tenth = 0; tenth < 1200; tenth++)); do
    children=$(below "$pid")
    [[ -n $children ]] && ps -o comm= -p "${children// /,}" | grep -q "^$busy" && break
    alive "$pid" || break
    sleep 0.1
  done
  alive "$pid" || { echo "$which ended before it was stopped:"; cat "$work/out"; exit 1; }
  children=$(below "$pid")
  kill -s "$name" "$pid"
  status=0
  wait "$pid" || status=$?
  pid=""
  sleep 1
  [[ $status -eq $((128 + number)) ]] ||
    { echo "SIG$name: exit status $status, expected $((128 + number))"; cat "$work/out"; failures=$((failures + 1)); }
  for child in $children; do
    alive "$child" && { echo "SIG$name: process $child ($(ps -o args= -p "$child")) still runs"; failures=$((failures + 1)); }
  done
  left=$(ls -A "$work/tmp")
  [[ -z $left ]] || { echo "SIG$name: left in its temporary folder: $left"; failures=$((failures + 1)); }
  grep -qF "$said" "$work/out" || { echo "SIG$name: no '$said' in:"; cat "$work/out"; failures=$((failures + 1)); }
  echo "SIG$name: exit status $status, $(wc -w <<<"$children") processes ended, nothing left"
  rm -rf "$work/tmp"
done
[[ $failures -eq 0 ]]
