#!/usr/bin/env bash
# OssFuzzBuildTest.sh BUILD_SCRIPT DIR: runs the fuzz build script with CC, CXX, CFLAGS,
# CXXFLAGS, LIB_FUZZING_ENGINE and OUT set as a fuzzing service sets them (OUT emptied first,
# WORK kept in DIR), then requires in OUT each target and its seed corpus, the flags given
# honoured, and each target, copied elsewhere, to run its seeds without a finding.
set -euo pipefail
script="$1"
dir="$2"
if [[ -z "${CLANGXX:-}" ]]; then
  echo "clang++ is not installed: the fuzz build is not tried" >&2
  exit 77
fi
marker="-DOSS_FUZZ_BUILD_TEST"
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link $marker"
rm -rf "$dir/out" "$dir/run"
mkdir -p "$dir/out" "$dir/run"
CC=clang CXX=clang++ CFLAGS="$flags" CXXFLAGS="$flags" LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
  OUT="$dir/out" WORK="$dir/work" "$script"

grep -q -- "$marker" "$dir/work/fuzz/compile_commands.json" ||
  { echo "CXXFLAGS not used for the targets" >&2; exit 1; }
for target in scenario_fuzz parser_fuzz insert_fuzz vars_fuzz; do
  [[ -x "$dir/out/$target" && -s "$dir/out/${target}_seed_corpus.zip" ]] ||
    { echo "$target or its seed corpus missing from OUT" >&2; exit 1; }
  cp "$dir/out/$target" "$dir/run/"
  mkdir -p "$dir/run/$target.corpus"
  (cd "$dir/run/$target.corpus" && cmake -E tar xf "$dir/out/${target}_seed_corpus.zip")
  # -runs=0: every seed once, nothing more.
  (cd "$dir/run" && "./$target" -runs=0 "$target.corpus" >"$target.log" 2>&1) ||
    { cat "$dir/run/$target.log" >&2; echo "$target failed on its seeds" >&2; exit 1; }
  grep -q "INITED" "$dir/run/$target.log" || { cat "$dir/run/$target.log" >&2; exit 1; }
done
echo "fuzz build: four targets built with the given flags ran their seeds" >&2
