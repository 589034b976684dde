#!/usr/bin/env bash
# tools/check_includes.sh against includes planted in a copy of the sources:
# each must be refused, with one breach, and the copy as it is must pass.
# A check that never counts a breach fails here.
#
#   bash tests/native/include_rules_test.sh ROOT
set -uo pipefail

root=${1:?the source tree}
checker=$root/tools/check_includes.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The sources only: what the checker reads.
(cd "$root" && find base wire framework net paper notes settings tray app res server setup tests/shared \
     tests/native tests/win -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.rc' \) -print0 |
     xargs -0 cp --parents -t "$scratch") || { echo "cannot copy the sources"; exit 2; }

failures=0
fail() {
    echo "FAIL: $1"
    failures=$((failures + 1))
}

if ! output=$(bash "$checker" "$scratch" 2>&1); then
    fail "the copy as it is does not pass: $output"
fi

# FILE|INCLUDE LINE|what the refusal must say
plants=(
    'server/room/MessageRoom.cpp|#include "TcpSession.h"|which server/room/ may not use'
    'server/room/MessageRoom.cpp|#include "AdminSession.h"|which server/room/ may not use'
    'server/room/MessageRoom.cpp|#include "SqliteStore.h"|which server/room/ may not use'
    'server/store/MessageStore.h|#include "MessageRoom.h"|which server/store/ may not use'
    'server/sqlite/SqliteStore.cpp|#include "MessageRoom.h"|which server/sqlite/ may not use'
    'server/sqlite/SqliteStore.cpp|#include "Participant.h"|which server/sqlite/ may not use'
    'server/room/MessageRoom.cpp|#include "PgStore.h"|which server/room/ may not use'
    'server/postgres/PgStore.cpp|#include "MessageRoom.h"|which server/postgres/ may not use'
    'server/postgres/PgStore.cpp|#include "SqliteStore.h"|which server/postgres/ may not use'
    'server/sqlite/SqliteStore.cpp|#include "PgStore.h"|which server/sqlite/ may not use'
    'server/transport/TcpSession.cpp|#include "AdminSession.h"|which server/transport/ may not use'
    'server/common/EventLog.cpp|#include "MessageRoom.h"|which server/common/ may not use'
    'server/signon/KerberosAcceptor.cpp|#include "MessageRoom.h"|which server/signon/ may not use'
    'server/signon/SignOnSecret.cpp|#include "EventLog.h"|which server/signon/ may not use'
    'settings/ConfigDlg.cpp|#include "../notes/NoteDlg.h"|climbs out of settings/'
    'server/room/MessageRoom.cpp|#include "../transport/TcpSession.h"|climbs out of server/room/'
    'server/room/MessageRoom.cpp|#include "./MessageRoom.h"|climbs out of server/room/'
    'server/common/EventLog.cpp|#include <windows.h>|server/common/ is plain C++'
    'server/room/extra/Helper.cpp|#include "MessageRoom.h"|a folder the layer table does not name'
    'tests/shared/WireText.h|#include "MessageRoom.h"|which tests/shared/ may not use'
)
for plant in "${plants[@]}"; do
    IFS='|' read -r file line expected <<<"$plant"
    target=$scratch/$file
    mkdir -p "$(dirname "$target")"
    saved=
    [[ -f $target ]] && saved=$(cat "$target")
    printf '%s\n' "$line" >>"$target"
    output=$(bash "$checker" "$scratch" 2>&1)
    status=$?
    if ((status != 1)); then
        fail "$file with '$line': exit $status, not 1"
    elif [[ $output != *"$expected"* ]]; then
        fail "$file with '$line': no \"$expected\" in: $output"
    elif [[ $output != *"include rule: 1 breach(es)"* ]]; then
        fail "$file with '$line': not counted as one breach: $output"
    else
        echo "refused: $file with '$line'"
    fi
    if [[ -n $saved ]]; then printf '%s\n' "$saved" >"$target"; else rm -f "$target"; fi
done

if ((failures)); then
    echo "$failures planted include(s) not refused as they should be"
    exit 1
fi
echo "every planted include refused"
