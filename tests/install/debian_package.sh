#!/usr/bin/env bash
# The server's Debian package of build/dist/ (tools/release.sh) on this
# machine: `dpkg -i` installs it (the binary, the unit, the default config as
# a conffile, the state directory, the system user memotak, the unit enabled
# through deb-systemd-helper), the installed unit passes `systemd-analyze
# verify`, and the installed binary, started by hand as the user memotak
# with the installed default config (the port, database, admin socket and
# frame log moved into a scratch directory, on 127.0.0.1), serves a client.
# Then `dpkg --purge` removes it all again.
# Needs root (it installs a package): skipped with a message otherwise.
#
#   bash tests/install/debian_package.sh
set -euo pipefail
source "$(cd "$(dirname "$0")/../../tools" && pwd)/testbed.sh"

say() { printf '[debian_package] %s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }

if ((EUID != 0)); then
    say "SKIPPED: needs root to install the package (CI runs as root)"
    exit 0
fi
deb=$(find "$TB_BUILD/dist" -maxdepth 1 -name 'memotak-server_*.deb' 2>/dev/null | head -n 1)
[[ -n $deb ]] || fail "no package in build/dist: run tools/release.sh"

DIR=$TB_BUILD/install/debian
rm -rf "$DIR"
mkdir -p "$DIR"
server_pid=
cleanup() {
    local status=$?
    [[ -n $server_pid ]] && tb_stop_pid "$server_pid"
    dpkg --purge memotak-server >"$DIR/purge.log" 2>&1 || true
    exit "$status"
}
trap cleanup EXIT
if dpkg-query -W -f='${Status}' memotak-server 2>/dev/null | grep -q installed; then
    dpkg --purge memotak-server >"$DIR/purge-before.log" 2>&1
fi

say "dpkg -i $(basename "$deb")"
dpkg -i "$deb" >"$DIR/install.log" 2>&1 || { cat "$DIR/install.log"; fail "dpkg -i failed"; }

[[ -x /usr/bin/memotak-server ]] || fail "no /usr/bin/memotak-server"
file /usr/bin/memotak-server | grep -q 'stripped' && ! file /usr/bin/memotak-server | grep -q 'not stripped' ||
    fail "the installed binary is not stripped"
unit=/lib/systemd/system/memotak-server.service
[[ -f $unit ]] || fail "no $unit"
grep -qx 'ExecStart=/usr/bin/memotak-server serve --config /etc/memotak/memotak-server.conf' "$unit" ||
    fail "the unit does not start the packaged binary with the packaged config"
grep -qx 'User=memotak' "$unit" || fail "the unit does not run as memotak"
config=/etc/memotak/memotak-server.conf
dpkg-query -W -f='${Conffiles}\n' memotak-server | grep -q "^ $config " || fail "$config is not a conffile"
getent passwd memotak >/dev/null || fail "no user memotak"
shell=$(getent passwd memotak | cut -d: -f7)
uid=$(id -u memotak)
((uid < 1000)) || fail "memotak is not a system user (uid $uid)"
[[ $shell == */nologin || $shell == */false ]] || fail "memotak can log in ($shell)"
[[ $(stat -c '%U:%G %a' /var/lib/memotak) == "memotak:memotak 700" ]] ||
    fail "/var/lib/memotak is $(stat -c '%U:%G %a' /var/lib/memotak)"
wants=/etc/systemd/system/multi-user.target.wants/memotak-server.service
[[ $(readlink "$wants") == "$unit" ]] || fail "the unit is not enabled ($wants)"
say "installed: binary, unit (enabled), conffile $config, user memotak (uid $uid), /var/lib/memotak"

systemd-analyze verify "$unit" >"$DIR/verify.log" 2>&1 || { cat "$DIR/verify.log"; fail "systemd-analyze verify failed"; }
say "systemd-analyze verify: passed"

# The installed default config, as it is: loopback only.
grep -Eqx 'listen = \["127\.0\.0\.1"\]' "$config" || fail "the default config does not listen on 127.0.0.1 only"
port=$(tb_free_port)
chown memotak:memotak "$DIR"
setsid runuser -u memotak -- /usr/bin/memotak-server serve --config "$config" \
    --port "$port" --database "$DIR/memotak.db" --admin-socket "$DIR/admin.sock" --log "$DIR/frames.log" \
    >"$DIR/server.out" 2>&1 </dev/null &
server_pid=$!
listening() { [[ -S $DIR/admin.sock ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
tb_wait_until 10 listening || { cat "$DIR/server.out"; fail "the installed server does not listen on 127.0.0.1:$port"; }

# A client: logs on as alice, and gets the message sent to her.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '\002CONNECT\nalice\ntestbox\n0000\003' >&3
tb_wait_file 5 "$DIR/frames.log" 'CONNECT' || fail "the server saw no CONNECT"
runuser -u memotak -- /usr/bin/memotak-server send --socket "$DIR/admin.sock" --to alice --from bob "Installed and serving" \
    >"$DIR/send.out" 2>&1 || { cat "$DIR/send.out"; fail "memotak-server send failed"; }
timeout 3 cat <&3 >"$DIR/client.in" || true
exec 3<&-
grep -q 'Installed and serving' "$DIR/client.in" || fail "the client did not get its message (see $DIR/client.in)"
say "the installed server served a client on 127.0.0.1:$port as memotak"

tb_stop_pid "$server_pid"
server_pid=
dpkg --purge memotak-server >"$DIR/purge.log" 2>&1 || { cat "$DIR/purge.log"; fail "dpkg --purge failed"; }
[[ ! -e /usr/bin/memotak-server && ! -e $unit && ! -e $config && ! -e /var/lib/memotak && ! -e $wants ]] ||
    fail "dpkg --purge left files behind"
say "purged: binary, unit, config, state directory and enablement gone"
say "passed"
