#!/usr/bin/env bash
# The include check refuses what it must: small trees, each with one include
# planted against the layer rule, must fail it; the same trees without it
# pass. A check that never counted a breach would pass them all.
#
#   bash tests/native/check_includes_test.sh CHECK_SCRIPT
set -uo pipefail

check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# tree NAME: a tree of three layers, each with a header and a source.
tree() {
    local root=$work/$1
    mkdir -p "$root/base" "$root/wire" "$root/server"
    printf '#pragma once\n' >"$root/base/Text.h"
    printf '#pragma once\n#include "Text.h"\n' >"$root/wire/Protocol.h"
    printf '#pragma once\n#include "Protocol.h"\n' >"$root/server/Room.h"
    printf '#include "Text.h"\n' >"$root/base/Text.cpp"
    printf '#include "Protocol.h"\n' >"$root/wire/Protocol.cpp"
    printf '#include "Room.h"\n#include "Protocol.h"\n#include <vector>\n' >"$root/server/Room.cpp"
    echo "$root"
}

# expect STATUS NAME ROOT: the check's exit status on ROOT is STATUS.
expect() {
    local want=$1 name=$2 root=$3 got
    bash "$check" "$root" >"$work/out" 2>&1
    got=$?
    if ((got != want)); then
        echo "FAIL: $name: exit $got, expected $want" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    else
        echo "ok: $name (exit $got)"
    fi
}

expect 0 "a tree that keeps the rule" "$(tree clean)"

root=$(tree upward)
printf '#include "Room.h"\n' >>"$root/wire/Protocol.cpp"
expect 1 "a lower layer including a higher one's header" "$root"

root=$(tree windows)
printf '#include <windows.h>\n' >>"$root/server/Room.cpp"
expect 1 "a plain C++ layer including a Windows header" "$root"

((failures == 0))
