#!/usr/bin/env bash
# coverage.sh: how much of the portable core a fuzzing corpus reaches: builds the update fuzzer with
# clang's source coverage (no sanitizers) in build/fuzz-cov, runs every input of the corpus once,
# and prints the line, function and branch coverage of the core's files.
# Usage: tests/fuzz/coverage.sh [CORPUS_FOLDER...]   (default: build/fuzz/long and the seeds)
set -euo pipefail
cd "$(dirname "$0")/../.."

corpora=("$@")
[ ${#corpora[@]} -gt 0 ] || corpora=(build/fuzz/long tests/fuzz/seeds)
build=build/fuzz-cov
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUPDATER_FUZZ=ON "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate" >/dev/null
cmake --build "$build" --target update_fuzzer -j "$(nproc)" >/dev/null
profile=$build/corpus.profraw
rm -f "$profile"
LLVM_PROFILE_FILE=$profile "$build/tests/fuzz/update_fuzzer" -runs=0 -close_fd_mask=1 "${corpora[@]}" 2>&1 | tail -n 1
llvm-profdata merge -o "$build/corpus.profdata" "$profile"
llvm-cov report "$build/tests/fuzz/update_fuzzer" -instr-profile="$build/corpus.profdata" \
  protocol serial/channel.cpp serial/discovery.cpp control/resume_record.cpp control/update_run.cpp \
  catalogue/catalogue.cpp
