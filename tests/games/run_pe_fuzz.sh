#!/usr/bin/env bash
# Builds the version-resource reader with clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer and
# runs it from the PE seeds: any crash, leak or undefined behaviour fails the test.
#   run_pe_fuzz.sh CLANGXX SOURCE_DIR WORK_DIR [RUNS]
set -euo pipefail
clangxx=$1 src=$2 work=$3 runs=${4:-1000000}
mkdir -p "$work"
"$clangxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$src/src" "$src/src/platform/pe_version.cpp" "$src/tests/games/pe_version_fuzz.cpp" -o "$work/pe_version_fuzz"
corpus=$(mktemp -d "$work/corpus.XXXXXX")
trap 'rm -rf "$corpus"' EXIT
# New inputs go to the first (scratch) folder; the committed seeds stay as they are.
"$work/pe_version_fuzz" -runs="$runs" -seed=1 -max_len=4096 "$corpus" "$src/tests/fixtures/pe"
