#!/usr/bin/env bash
# Builds the fuzz targets the way a distributed fuzzing service builds a project (its
# build.sh): with the compilers and flags it gives in CC, CXX, CFLAGS and CXXFLAGS, linked
# with LIB_FUZZING_ENGINE, and put in OUT with their seed corpora (<target>_seed_corpus.zip).
# The targets carry the module image inside, so they run from OUT with nothing beside them.
#
# Without those variables it builds for libFuzzer with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/out. Also:
#   WORK=DIR         where the intermediate builds go (default: build-fuzz/work)
#   MODULE_TE=FILE   the built module image, and FUZZ_SEEDS=FILE the built fuzz_seeds tool;
#                    when either is missing, both are built in WORK/host with the system's own
#                    compilers (the module is a freestanding IA-32 image, never instrumented)
#   JOBS=N           build with N processes (default: one per processor)
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link"
cc="${CC:-clang}"
cxx="${CXX:-clang++}"
cflags="${CFLAGS:-$sanitizers}"
cxxflags="${CXXFLAGS:-$sanitizers}"
engine="${LIB_FUZZING_ENGINE:--fsanitize=fuzzer}"
out="$(realpath -m "${OUT:-$src/build-fuzz/out}")"
work="$(realpath -m "${WORK:-$src/build-fuzz/work}")"
jobs="${JOBS:-$(nproc)}"

module_te="${MODULE_TE:-}"
fuzz_seeds="${FUZZ_SEEDS:-}"
if [[ -z "$module_te" || -z "$fuzz_seeds" ]]; then
  env -u CC -u CXX -u CFLAGS -u CXXFLAGS -u LDFLAGS \
    cmake -S "$src" -B "$work/host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$work/host" -j "$jobs" --target MemoryInitPolicyPei fuzz_seeds
  module_te="$work/host/module/MemoryInitPolicyPei.te"
  fuzz_seeds="$work/host/fuzz/fuzz_seeds"
fi

cmake -S "$src" -B "$work/fuzz" -G Ninja -DFUZZING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DFUZZING_ENGINE="$engine" -DMODULE_TE_PATH="$(realpath "$module_te")" >/dev/null
cmake --build "$work/fuzz" -j "$jobs"

# Seeds: the scenario files for scenario_fuzz (it reads any bytes; these are as good as any);
# small firmware images with the PEI volume compressed, nested in LZMA sections and plain for
# insert_fuzz; those, the scenario files and the module image for parser_fuzz; a small store
# and the variable stores Debian's ovmf and ovmf-ia32 packages install, when they are, for
# vars_fuzz.
seeds="$work/seeds"
rm -rf "$seeds"
mkdir -p "$seeds/images" "$out"
"$fuzz_seeds" "$seeds/images" "$module_te"
# zip ARCHIVE FILES...: the fuzzing service's seed corpus format, the files at its top level.
zip() {
  local archive="$1" stage="$seeds/stage"
  shift
  rm -rf "$stage" "$archive"
  mkdir -p "$stage"
  cp "$@" "$stage/"
  (cd "$stage" && cmake -E tar cf "$archive" --format=zip -- *)
}
zip "$out/scenario_fuzz_seed_corpus.zip" "$src"/scenarios/*.json
zip "$out/insert_fuzz_seed_corpus.zip" "$seeds"/images/*
packaged=()
for kind in elf ffs fv; do  # the module's other forms, when built beside its image
  file="$(dirname "$module_te")/MemoryInitPolicyPei.$kind"
  [[ -f "$file" ]] && packaged+=("$file")
done
zip "$out/parser_fuzz_seed_corpus.zip" "$seeds"/images/* "$src"/scenarios/*.json "$module_te" \
  "${packaged[@]}"
stores=("$seeds/images/store.fd")
for store in /usr/share/OVMF/*VARS*.fd; do
  [[ -f "$store" ]] && stores+=("$store")
done
zip "$out/vars_fuzz_seed_corpus.zip" "${stores[@]}"
for target in scenario_fuzz parser_fuzz insert_fuzz vars_fuzz; do
  cp "$work/fuzz/fuzz/$target" "$out/"
done
echo "fuzz/build.sh: scenario_fuzz parser_fuzz insert_fuzz vars_fuzz and their seed corpora in $out" >&2
