#!/usr/bin/env bash
# The server's Debian package of build/dist/ (tools/release.sh), installed in
# a throw-away root: a mount namespace of its own (unshare -m) with an
# overlay of / on a tmpfs, entered with chroot, so that the machine itself
# is never touched and two runs side by side cannot purge each other's
# installation. In there:
#   - `dpkg -i` installs the binary (stripped), the unit (enabled through
#     deb-systemd-helper, passing `systemd-analyze verify`), the default
#     config as a conffile, the state directory, the system user memotak,
#     the manual page memotak-server(8), README.Debian and the compressed
#     README;
#   - the installed binary, started by hand as memotak with the installed
#     config (port, database, admin socket and frame log moved into a
#     scratch directory, on 127.0.0.1), serves a client;
#   - `memotak-server tls-init`, run as root, puts a certificate and key
#     owned by memotak, 0600, into /var/lib/memotak, and the installed server
#     run as memotak serves TLS with them, presenting the certificate whose
#     fingerprint tls-init printed; the package depends on OpenSSL's library;
#   - an owner and mode for /var/lib/memotak set with dpkg-statoverride stay
#     across a reconfigure and a reinstallation;
#   - `dpkg --purge` removes it all again.
# Needs root (namespaces, mounts, dpkg): skipped with a message otherwise.
#
#   bash tests/install/debian_package.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")
source "$here/../../tools/testbed.sh"

say() { printf '[debian_package] %s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }

DIR=$TB_BUILD/install/debian

# ---------------------------------------------------------------- the root

# Outside: a mount namespace, in which the overlay is made and entered.
outside() {
    if ((EUID != 0)); then
        say "SKIPPED: needs root for the throw-away root and dpkg (CI runs as root)"
        exit 0
    fi
    local deb
    deb=$(find "$TB_BUILD/dist" -maxdepth 1 -name 'memotak-server_*.deb' 2>/dev/null | head -n 1)
    [[ -n $deb ]] || fail "no package in build/dist: run tools/release.sh"
    rm -rf "$DIR"
    mkdir -p "$DIR"
    # Everything made in the namespace goes when its last process ends.
    exec unshare --mount --propagation private -- bash "$self" --make-root "$deb"
}

# In the namespace: / overlaid on a tmpfs, the kernel's file systems and
# this test's scratch directory bound in, then the test in the chroot.
make_root() {
    local deb=$1 base=$DIR/root
    mkdir -p "$base"
    mount -t tmpfs -o mode=0755 memotak-test "$base"
    mkdir "$base/upper" "$base/work" "$base/merged"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/merged"
    local root=$base/merged
    mount --rbind /proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    # The scratch directory is the machine's, so its logs outlive the root.
    mount --bind "$DIR" "$root$DIR"
    # No service of the machine's own may be started from in there.
    mount -t tmpfs -o mode=0755 memotak-run "$root/run"
    say "throw-away root: overlay of / in a mount namespace of its own"
    exec chroot "$root" /usr/bin/env MEMOTAK_THROWAWAY_ROOT=1 bash "$self" --in-root "$deb"
}

# ---------------------------------------------------------------- the test

server_pid=
stop_server() {
    [[ -n $server_pid ]] && tb_stop_pid "$server_pid"
    server_pid=
}

in_root() {
    [[ ${MEMOTAK_THROWAWAY_ROOT:-} == 1 ]] || fail "not in the throw-away root"
    local deb=$1
    trap stop_server EXIT
    if dpkg-query -W -f='${Status}' memotak-server 2>/dev/null | grep -q installed; then
        dpkg --purge memotak-server >"$DIR/purge-before.log" 2>&1
    fi

    say "dpkg -i $(basename "$deb")"
    dpkg -i "$deb" >"$DIR/install.log" 2>&1 || { cat "$DIR/install.log"; fail "dpkg -i failed"; }
    check_files
    check_service
    check_tls
    check_statoverride "$deb"

    dpkg --purge memotak-server >"$DIR/purge.log" 2>&1 || { cat "$DIR/purge.log"; fail "dpkg --purge failed"; }
    local left=()
    for path in /usr/bin/memotak-server "$unit" "$config" /var/lib/memotak "$wants" \
        /usr/share/man/man8/memotak-server.8.gz /usr/share/doc/memotak-server; do
        [[ ! -e $path ]] || left+=("$path")
    done
    ((${#left[@]} == 0)) || fail "dpkg --purge left ${left[*]}"
    say "purged: binary, unit, config, state directory, documentation and enablement gone"
    say "passed"
}

unit=/lib/systemd/system/memotak-server.service
config=/etc/memotak/memotak-server.conf
wants=/etc/systemd/system/multi-user.target.wants/memotak-server.service

check_files() {
    [[ -x /usr/bin/memotak-server ]] || fail "no /usr/bin/memotak-server"
    file /usr/bin/memotak-server | grep -q 'stripped' && ! file /usr/bin/memotak-server | grep -q 'not stripped' ||
        fail "the installed binary is not stripped"
    [[ -f $unit ]] || fail "no $unit"
    grep -qx 'ExecStart=/usr/bin/memotak-server serve --config /etc/memotak/memotak-server.conf' "$unit" ||
        fail "the unit does not start the packaged binary with the packaged config"
    grep -qx 'User=memotak' "$unit" || fail "the unit does not run as memotak"
    dpkg-query -W -f='${Conffiles}\n' memotak-server | grep -q "^ $config " || fail "$config is not a conffile"
    getent passwd memotak >/dev/null || fail "no user memotak"
    local shell uid
    shell=$(getent passwd memotak | cut -d: -f7)
    uid=$(id -u memotak)
    ((uid < 1000)) || fail "memotak is not a system user (uid $uid)"
    [[ $shell == */nologin || $shell == */false ]] || fail "memotak can log in ($shell)"
    [[ $(stat -c '%U:%G %a' /var/lib/memotak) == "memotak:memotak 700" ]] ||
        fail "/var/lib/memotak is $(stat -c '%U:%G %a' /var/lib/memotak)"
    [[ $(readlink "$wants") == "$unit" ]] || fail "the unit is not enabled ($wants)"

    # The documentation as Debian ships it: compressed, the page readable.
    local doc=/usr/share/doc/memotak-server man=/usr/share/man/man8/memotak-server.8.gz
    for path in "$doc/README.md.gz" "$doc/server.md.gz" "$doc/README.Debian" "$doc/changelog.Debian.gz" "$doc/copyright" "$man"; do
        [[ -f $path ]] || fail "no $path"
    done
    gzip -t "$doc/README.md.gz" "$doc/server.md.gz" "$man" || fail "a compressed file is damaged"
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man" >"$DIR/man.txt" 2>"$DIR/man-warnings.txt" ||
        fail "man cannot show $man"
    [[ ! -s $DIR/man-warnings.txt ]] || { cat "$DIR/man-warnings.txt"; fail "the manual page has roff warnings"; }
    grep -q "^EXIT STATUS" "$DIR/man.txt" || fail "the manual page has no EXIT STATUS"
    say "installed: binary, unit (enabled), conffile, user memotak (uid $uid), /var/lib/memotak, memotak-server(8), README.Debian"

    systemd-analyze verify "$unit" >"$DIR/verify.log" 2>&1 || { cat "$DIR/verify.log"; fail "systemd-analyze verify failed"; }
    say "systemd-analyze verify: passed"
}

check_service() {
    # The installed default config, as it is: loopback only.
    grep -Eqx 'listen = \["127\.0\.0\.1"\]' "$config" || fail "the default config does not listen on 127.0.0.1 only"
    local port scratch=$DIR/serve
    port=$(tb_free_port)
    mkdir -p "$scratch"
    chown memotak:memotak "$scratch"
    setsid runuser -u memotak -- /usr/bin/memotak-server serve --config "$config" \
        --port "$port" --database "$scratch/memotak.db" --admin-socket "$scratch/admin.sock" --log "$scratch/frames.log" \
        >"$DIR/server.out" 2>&1 </dev/null &
    server_pid=$!
    listening() { [[ -S $scratch/admin.sock ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
    tb_wait_until 10 listening || { cat "$DIR/server.out"; fail "the installed server does not listen on 127.0.0.1:$port"; }

    # A client: logs on as alice, and gets the message sent to her.
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf '\002CONNECT\nalice\ntestbox\n0000\003' >&3
    tb_wait_file 5 "$scratch/frames.log" 'CONNECT' || fail "the server saw no CONNECT"
    runuser -u memotak -- /usr/bin/memotak-server send --socket "$scratch/admin.sock" --to alice --from bob \
        "Installed and serving" >"$DIR/send.out" 2>&1 || { cat "$DIR/send.out"; fail "memotak-server send failed"; }
    timeout 3 cat <&3 >"$DIR/client.in" || true
    exec 3<&-
    grep -q 'Installed and serving' "$DIR/client.in" || fail "the client did not get its message (see $DIR/client.in)"
    say "the installed server served a client on 127.0.0.1:$port as memotak"
    stop_server
}

check_tls() {
    dpkg-query -W -f='${Depends}\n' memotak-server | grep -q 'libssl3' ||
        fail "the package does not depend on libssl3: $(dpkg-query -W -f='${Depends}' memotak-server)"
    local fingerprint presented port scratch=$DIR/serve-tls
    fingerprint=$(memotak-server tls-init localhost 2>"$DIR/tls-init.err") || { cat "$DIR/tls-init.err"; fail "tls-init failed"; }
    local file
    for file in /var/lib/memotak/tls-certificate.pem /var/lib/memotak/tls-key.pem; do
        [[ $(stat -c '%U:%G %a' "$file") == "memotak:memotak 600" ]] || fail "$file is $(stat -c '%U:%G %a' "$file")"
    done
    port=$(tb_free_port)
    mkdir -p "$scratch"
    chown memotak:memotak "$scratch"
    setsid runuser -u memotak -- /usr/bin/memotak-server serve --config "$config" \
        --port "$port" --database "$scratch/memotak.db" --admin-socket "$scratch/admin.sock" \
        --tls-certificate /var/lib/memotak/tls-certificate.pem --tls-key /var/lib/memotak/tls-key.pem --tls required \
        >"$DIR/server-tls.out" 2>&1 </dev/null &
    server_pid=$!
    listening() { [[ -S $scratch/admin.sock ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
    tb_wait_until 10 listening || { cat "$DIR/server-tls.out"; fail "the installed server does not listen with TLS"; }
    presented=$(timeout 10 openssl s_client -connect "127.0.0.1:$port" -servername localhost </dev/null 2>/dev/null |
        openssl x509 -noout -fingerprint -sha256 | sed 's/^.*=//')
    [[ $presented == "$fingerprint" ]] || fail "the server presented '$presented', tls-init printed '$fingerprint'"
    stop_server
    say "tls-init made a pair owned by memotak, 0600; the installed server served TLS with it ($fingerprint)"
}

# An administrator's dpkg-statoverride for the state directory survives
# postinst: on a reconfigure and on the package installed again.
check_statoverride() {
    local deb=$1 want="root:memotak 750"
    dpkg-statoverride --update --add root memotak 0750 /var/lib/memotak
    [[ $(stat -c '%U:%G %a' /var/lib/memotak) == "$want" ]] || fail "dpkg-statoverride --update did not apply"
    DEBIAN_FRONTEND=noninteractive dpkg-reconfigure memotak-server >"$DIR/reconfigure.log" 2>&1 ||
        { cat "$DIR/reconfigure.log"; fail "dpkg-reconfigure failed"; }
    [[ $(stat -c '%U:%G %a' /var/lib/memotak) == "$want" ]] ||
        fail "a reconfigure made /var/lib/memotak $(stat -c '%U:%G %a' /var/lib/memotak), not the override's $want"
    dpkg -i "$deb" >"$DIR/reinstall.log" 2>&1 || { cat "$DIR/reinstall.log"; fail "dpkg -i again failed"; }
    [[ $(stat -c '%U:%G %a' /var/lib/memotak) == "$want" ]] ||
        fail "a reinstallation made /var/lib/memotak $(stat -c '%U:%G %a' /var/lib/memotak), not the override's $want"
    dpkg-statoverride --remove /var/lib/memotak
    say "dpkg-statoverride for /var/lib/memotak ($want) kept across a reconfigure and a reinstallation"
}

case ${1:-} in
--make-root) make_root "$2" ;;
--in-root) in_root "$2" ;;
*) outside ;;
esac
