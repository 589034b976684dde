#!/usr/bin/env bash
# The manual page names every command that `memotak-server --help` lists and
# every option that each command's --help lists (serve's are also its config
# keys), so that an option added to the program without its page shows here.
#
#   bash tests/install/man_page.sh SERVER-BINARY MAN-PAGE-SOURCE
set -euo pipefail

server=${1:?usage: man_page.sh SERVER-BINARY MAN-PAGE-SOURCE}
page=${2:?usage: man_page.sh SERVER-BINARY MAN-PAGE-SOURCE}
say() { printf '[man_page] %s\n' "$*"; }

# The page's words as roff writes them: "\-" for each dash.
text=$(sed 's/\\-/-/g' "$page")
# Every line of the COMMANDS section that names a command.
commands_section=$(sed -n '/^\.SH COMMANDS/,/^\.SH /p' "$page")

missing=()
commands=$("$server" --help | sed -nE 's/^  ([a-z][a-z-]*) +[a-z].*/\1/p')
[[ -n $commands ]] || { say "FAILED: memotak-server --help lists no commands"; exit 1; }
checked=0
for command in $commands; do
    grep -qx "\.B $command" <<<"$commands_section" || missing+=("command $command")
    # Long options from the command's help, without --help itself.
    for option in $("$server" "$command" --help | grep -oE '(^|[ ,])--[a-z][a-z0-9-]*' | sed -E 's/^[ ,]//' | sort -u); do
        [[ $option == --help ]] && continue
        checked=$((checked + 1))
        grep -qE -- "(^|[^a-z0-9-])$option([^a-z0-9-]|$)" <<<"$text" || missing+=("$command $option")
    done
done
if ((${#missing[@]})); then
    say "FAILED: $(basename "$page") does not describe: ${missing[*]}"
    exit 1
fi
say "passed: $(wc -w <<<"$commands") commands and $checked options, all in $(basename "$page")"
