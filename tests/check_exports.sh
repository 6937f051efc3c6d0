#!/usr/bin/env bash
# Checks that a shared library exports exactly the given symbols (defined,
# dynamic), nothing more and nothing less. Sanitizer bookkeeping symbols of
# instrumented builds are not ours and are left out, and so is the type
# information of function types that the undefined-behaviour sanitizer
# emits for its call checks (_ZTIF..., _ZTSF...).
# Usage: check_exports.sh LIBRARY SYMBOL...
set -euo pipefail
library=$1; shift
actual=$(nm -D --defined-only "$library" | awk '{print $NF}' |
  grep -v -E '^(__asan|__ubsan|__sanitizer|__odr_asan|__tsan|_ZT[IS]F)' | sort)
expected=$(printf '%s\n' "$@" | sort)
if [ "$actual" != "$expected" ]; then
  echo "$library exports:"; echo "$actual"
  echo "expected:"; echo "$expected"
  exit 1
fi
echo "$library exports exactly: $(echo $expected)"
