#!/usr/bin/env bash
# The layer rule of CONTRIBUTING.md, checked: every #include "..." of a
# source file must name a header of the file's own folder or of a folder its
# layer may use, and the plain C++ layers include no Windows header.
#
#   bash tools/check_includes.sh [ROOT]
#
# Every folder of the table is walked with all its sub-folders. A source file
# belongs to the deepest folder of the table that holds it; one in a
# sub-folder the table does not name is a breach, so a new folder cannot go
# unchecked. An include that climbs by a relative path ("../notes/NoteDlg.h")
# is a breach wherever it points: the layers reach each other through their
# include folders only.
#
# Prints each breach and exits 1 when there is any; 0 otherwise.
set -uo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root" || exit 2

# Folder -> the folders it uses directly. What a used folder may use is
# allowed too. Keep this table and the one in CONTRIBUTING.md the same.
declare -A uses=(
    [base]=""
    [wire]="base"
    [framework]="base"
    [net]="framework wire"
    [paper]="framework res"
    [notes]="net paper"
    [settings]="framework res"
    [tray]="notes settings"
    [app]="tray"
    [res]=""
    [server/common]="wire"
    [server/store]=""
    [server/sqlite]="server/store server/common"
    [server/postgres]="server/store server/common"
    [server/signon]=""
    [server/room]="server/store server/common server/signon"
    [server/transport]="server/room"
    [server/admin]="server/room server/transport"
    [server]="server/admin server/transport server/sqlite server/postgres"
    [tests/shared]=""
    [tests/native]="server tests/shared"
    [tests/win]="app tests/shared"
    [tests/win/compile]="framework"
    [setup]=""
)
# Folders whose code is plain C++, shared with the native build, with all
# their sub-folders.
plain_folders=(base wire server tests/native tests/shared)

# allowed FOLDER: the folder itself and everything it may use.
declare -A allowed=()
closure() {
    local folder=$1 seen=" $1 " queue=($1) next used
    while ((${#queue[@]})); do
        next=${queue[0]}
        queue=("${queue[@]:1}")
        for used in ${uses[$next]}; do
            [[ $seen == *" $used "* ]] && continue
            seen+="$used "
            queue+=("$used")
        done
    done
    allowed[$folder]=$seen
}
for folder in "${!uses[@]}"; do closure "$folder"; done

breaches=0
breach() {
    echo "include rule: $1" >&2
    breaches=$((breaches + 1))
}

# layer_of DIR: the deepest folder of the table that holds DIR, or "".
layer_of() {
    local dir=$1
    while [[ -n $dir && $dir != . ]]; do
        [[ -n ${uses[$dir]+set} ]] && { echo "$dir"; return; }
        [[ $dir == */* ]] && dir=${dir%/*} || dir=
    done
}

# Every source file of the table's folders, each with its layer. A file in
# a sub-folder the table does not name is a breach and is checked no further.
declare -A layer=()
declare -A holders=()  # header name -> the folders that hold a header of that name
while IFS= read -r file; do
    dir=${file%/*}
    owner=$(layer_of "$dir")
    if [[ $owner != "$dir" ]]; then
        breach "$file is in $dir/, a folder the layer table does not name"
        continue
    fi
    layer[$file]=$owner
    if [[ $file == *.h ]]; then
        name=${file##*/}
        [[ " ${holders[$name]:-} " == *" $owner "* ]] || holders[$name]+="${holders[$name]:+ }$owner"
    fi
done < <(for folder in "${!uses[@]}"; do
             [[ -d $folder ]] && find "$folder" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.rc' \)
         done | sort -u)

is_plain() {
    local p
    for p in "${plain_folders[@]}"; do [[ $1 == "$p" || $1 == "$p"/* ]] && return 0; done
    return 1
}

for file in "${!layer[@]}"; do
    folder=${layer[$file]}
    plain=0
    is_plain "$folder" && plain=1
    while IFS=: read -r line text; do
        if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
            name=${BASH_REMATCH[1]}
            if [[ $name == /* || /$name/ == */../* || /$name/ == */./* ]]; then
                breach "$file:$line includes \"$name\", a path that climbs out of $folder/"
                continue
            fi
            [[ $name != */* && -f $folder/$name ]] && continue
            found=${holders[${name##*/}]:-}
            [[ -z $found ]] && continue # not a layer's header (generated, a library's)
            ok=0
            for holder in $found; do
                [[ ${allowed[$folder]} == *" $holder "* ]] && ok=1
            done
            ((ok)) || breach "$file:$line includes \"$name\" of $found, which $folder/ may not use"
        elif ((plain)) && [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<(windows|winsock2|ws2tcpip|commctrl|shellapi|lmcons)\.h\> ]]; then
            breach "$file:$line includes <${BASH_REMATCH[1]}.h>: $folder/ is plain C++"
        fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file")
done

if ((breaches)); then
    echo "include rule: $breaches breach(es); the layers are in CONTRIBUTING.md" >&2
    exit 1
fi
echo "include rule: every include keeps to its layer (${#layer[@]} files)"
