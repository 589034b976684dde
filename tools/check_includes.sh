#!/usr/bin/env bash
# The layer rule of CONTRIBUTING.md, checked: every #include "..." of a
# source file must name a header of the file's own folder or of a folder its
# layer may use, and the plain C++ layers include no Windows header.
#
#   bash tools/check_includes.sh [ROOT]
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
    [server]="wire"
    [tests/shared]=""
    [tests/native]="server tests/shared"
    [tests/win]="app tests/shared"
    [setup]=""
)
# Folders whose code is plain C++, shared with the native build.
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

# Header name -> the folders that hold a header of that name.
declare -A holders=()
for folder in "${!uses[@]}"; do
    [[ -d $folder ]] || continue
    while IFS= read -r header; do
        name=${header##*/}
        holders[$name]+="${holders[$name]:+ }$folder"
    done < <(find "$folder" -maxdepth 1 -type f -name '*.h')
done

breaches=0
breach() {
    echo "include rule: $1" >&2
    breaches=$((breaches + 1))
}

for folder in "${!uses[@]}"; do
    [[ -d $folder ]] || continue
    plain=0
    for p in "${plain_folders[@]}"; do [[ $folder == "$p" ]] && plain=1; done
    while IFS= read -r file; do
        while IFS=: read -r line text; do
            if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
                name=${BASH_REMATCH[1]}
                [[ -f $folder/$name ]] && continue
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
    done < <(find "$folder" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.rc' \))
done

if ((breaches)); then
    echo "include rule: $breaches breach(es); the layers are in CONTRIBUTING.md" >&2
    exit 1
fi
echo "include rule: every include keeps to its layer"
