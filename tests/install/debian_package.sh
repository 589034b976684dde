#!/usr/bin/env bash
# The server's Debian package of build/dist/ (tools/release.sh), installed in
# a throw-away root: a mount namespace of its own (unshare -m) with an
# overlay of / on a tmpfs, entered with chroot, so that the machine itself
# is never touched and two runs side by side cannot purge each other's
# installation. In there:
#   - the package depends on libpq5 (the PostgreSQL store's client);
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
#   - under systemd, Kerberos sign-on works through the packaged unit, its
#     replay cache in the sandbox refusing a replayed ticket, and a keytab
#     others may read stops the start with status 9 (no restarts);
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
    unshare --mount --net --propagation private -- bash "$self" --make-root "$deb" || exit 1
    under_systemd "$deb"
    exit 0
}

# ---------------------------------------------------------------- under systemd

# The overlay root of make_root, for systemd.
overlay_root() {
    local base=$1
    mkdir -p "$base"
    mount -t tmpfs -o mode=0755 memotak-test "$base"
    mkdir "$base/upper" "$base/work" "$base/merged"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/merged"
    ROOT=$base/merged
}

# In a mount, PID and network namespace: systemd as its first process, in a
# cgroup of its own (so that what it makes there goes with it).
boot_root() {
    overlay_root "$DIR/systemd-root"
    mount -t proc proc "$ROOT/proc"
    mount --rbind /sys "$ROOT/sys"
    mount --rbind /dev "$ROOT/dev"
    mount -t tmpfs -o mode=0755 memotak-run "$ROOT/run"
    # The source tree (this test, the scratch directory) is the machine's,
    # bound in whole, so that its logs outlive the root and systemd's
    # clean-up of /tmp at boot cannot reach into it where it lies there.
    mount --bind "$TB_ROOT" "$ROOT$TB_ROOT"
    ip link set lo up
    local hierarchy
    for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
        if [[ -w $hierarchy/cgroup.procs ]]; then
            mkdir -p "$hierarchy/$CGROUP" && echo $$ >"$hierarchy/$CGROUP/cgroup.procs" || true
        fi
    done
    # This image's policy-rc.d keeps services from starting on installation;
    # a real machine has none.
    rm -f "$ROOT/usr/sbin/policy-rc.d"
    # /tmp stays the overlay's, not a tmpfs over the source tree.
    ln -sf /dev/null "$ROOT/etc/systemd/system/tmp.mount"
    exec chroot "$ROOT" /usr/bin/env -i container=other PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        /lib/systemd/systemd --system --unit=multi-user.target
}
# One per run: two runs side by side each boot a systemd of their own.
export MEMOTAK_TEST_CGROUP=${MEMOTAK_TEST_CGROUP:-memotak-debian-test-$$}
CGROUP=$MEMOTAK_TEST_CGROUP

systemd_pid=
in_systemd() { timeout 120 nsenter -t "$systemd_pid" -m -p -n -r -w "$@"; }
systemd_up() {
    local state
    state=$(in_systemd systemctl is-system-running 2>/dev/null) || true
    [[ $state == running || $state == degraded ]]
}
stop_systemd() {
    [[ -z $systemd_pid ]] || kill -KILL "$systemd_pid" 2>/dev/null || true
    systemd_pid=
    # The cgroups it made, once empty.
    local hierarchy
    for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
        [[ -d $hierarchy/$CGROUP ]] || continue
        tb_wait_until 5 cgroup_empty "$hierarchy/$CGROUP" || true
        find "$hierarchy/$CGROUP" -depth -type d -exec rmdir {} \; 2>/dev/null || true
    done
    return 0
}
cgroup_empty() { [[ -z $(find "$1" -name cgroup.procs -exec cat {} + 2>/dev/null) ]]; }

under_systemd() {
    local deb=$1 launcher child
    setsid unshare --mount --pid --fork --net --propagation private -- bash "$self" --boot-root \
        >"$DIR/systemd.log" 2>&1 </dev/null &
    launcher=$!
    trap stop_systemd EXIT
    find_systemd() { systemd_pid=$(pgrep -P "$launcher" | head -n 1); [[ -n $systemd_pid ]]; }
    if ! tb_wait_until 10 find_systemd || ! tb_wait_until 30 systemd_up; then
        say "SKIPPED under systemd: it does not boot in a namespace here (see $DIR/systemd.log)"
        stop_systemd
        return 0
    fi
    say "systemd $(in_systemd systemctl --version | head -n 1 | cut -d' ' -f2) booted in a PID namespace of its own"
    in_systemd /usr/bin/env MEMOTAK_THROWAWAY_ROOT=1 bash "$self" --in-systemd "$deb" || { stop_systemd; exit 1; }
    stop_systemd
    say "passed under systemd"
}

# In the booted root, with the real systemctl.
in_systemd_root() {
    [[ ${MEMOTAK_THROWAWAY_ROOT:-} == 1 ]] || fail "not in the throw-away root"
    local deb=$1 code
    # The real one here, not the stand-in for the unit run by hand.
    unset -f systemctl
    dpkg -i "$deb" >"$DIR/systemd-install.log" 2>&1 || { cat "$DIR/systemd-install.log"; fail "dpkg -i failed under systemd"; }
    if ! systemctl is-active --quiet memotak-server; then
        code=$(systemctl show -p ExecMainStatus --value memotak-server)
        [[ $code == 217 ]] || { systemctl status memotak-server --no-pager; fail "the unit did not start on installation (status $code)"; }
        say "the unit failed with 217/USER (no user namespace here): README.Debian's container drop-in"
        readme_commands "In a container" >"$DIR/container-commands.sh"
        grep -q '^systemctl restart memotak-server' "$DIR/container-commands.sh" || fail "README.Debian has no container commands"
        : >"$DIR/unit.out"
        run_commands "$DIR/container-commands.sh" "$DIR/container.out"
    fi
    systemctl is-active --quiet memotak-server || { systemctl status memotak-server --no-pager; fail "the unit is not running"; }
    tb_wait_until 10 unit_listening || fail "the unit's server does not listen on 127.0.0.1:5555"
    say "dpkg -i: the unit runs under systemd"

    # A bad config: restart says so, with the config's exit code.
    cp "$config" "$DIR/config.good"
    echo 'no-such-key = 1' >>"$config"
    if systemctl restart memotak-server >"$DIR/restart-bad.out" 2>&1; then
        fail "systemctl restart with a bad config reported success"
    fi
    code=$(systemctl show -p ExecMainStatus --value memotak-server)
    [[ $code == 2 ]] || fail "the unit's status after the bad config is $code, not 2"
    cp "$DIR/config.good" "$config"
    systemctl restart memotak-server || fail "systemctl restart with the config mended failed"
    say "systemctl restart with a bad config failed (status 2); with it mended, it succeeded"

    # README.Debian's backup procedure with the real systemctl.
    check_backup
    systemctl start memotak-server
    check_sign_on_unit

    dpkg --purge memotak-server >"$DIR/systemd-purge.log" 2>&1 || { cat "$DIR/systemd-purge.log"; fail "dpkg --purge failed"; }
    ! systemctl is-active --quiet memotak-server || fail "the purge left the service running"
    [[ -n $(find /var/backups/memotak -name 'memotak-*.db') ]] || fail "the purge took the backups"
    say "under systemd: purged, the service stopped, the backups kept"
}

# In the namespace: / overlaid on a tmpfs, the kernel's file systems and
# this test's scratch directory bound in, then the test in the chroot.
make_root() {
    local deb=$1 base=$DIR/root
    mkdir -p "$base"
    # The network namespace's own loopback: the installed config's port is
    # this test's alone.
    ip link set lo up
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
    trap 'stop_server; unit_stop' EXIT
    if dpkg-query -W -f='${Status}' memotak-server 2>/dev/null | grep -q installed; then
        dpkg --purge memotak-server >"$DIR/purge-before.log" 2>&1
    fi

    # The PostgreSQL store's client library comes with the package.
    dpkg-deb -f "$deb" Depends | grep -Eq '(^|, )libpq5( |,|$)' ||
        fail "the package does not depend on libpq5: $(dpkg-deb -f "$deb" Depends)"
    say "dpkg -i $(basename "$deb")"
    dpkg -i "$deb" >"$DIR/install.log" 2>&1 || { cat "$DIR/install.log"; fail "dpkg -i failed"; }
    check_files
    check_service
    check_backup
    check_tls
    check_statoverride "$deb"

    dpkg --purge memotak-server >"$DIR/purge.log" 2>&1 || { cat "$DIR/purge.log"; fail "dpkg --purge failed"; }
    local left=()
    for path in /usr/bin/memotak-server "$unit" "$config" /var/lib/memotak "$wants" \
        /usr/share/man/man8/memotak-server.8.gz /usr/share/doc/memotak-server; do
        [[ ! -e $path ]] || left+=("$path")
    done
    ((${#left[@]} == 0)) || fail "dpkg --purge left ${left[*]}"
    [[ -n $(find /var/backups/memotak -name 'memotak-*.db' 2>/dev/null) ]] || fail "dpkg --purge took the backups"
    say "purged: binary, unit, config, state directory, documentation and enablement gone; the backups kept"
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
    grep -qx 'Type=notify' "$unit" || fail "the unit does not wait for the server to listen (Type=notify)"
    # The shipped config makes nobody: its users and groups are examples.
    if grep -Eq '^[[:space:]]*(user|group|allow|announce-from)[[:space:]]*=' "$config"; then
        fail "the installed config makes users or groups: $(grep -E '^[[:space:]]*(user|group|allow|announce-from)[[:space:]]*=' "$config")"
    fi
    dpkg-query -W -f='${Conffiles}\n' memotak-server | grep -q "^ $config " || fail "$config is not a conffile"
    # A build number as the version's fourth part: each build orders after
    # the one before it, and after the builds that had none.
    local version
    version=$(dpkg-query -W -f='${Version}' memotak-server)
    [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+-1$ ]] || fail "the package's version $version has no build number"
    dpkg --compare-versions "$version" gt "${version%.*}-1" || fail "$version does not order after ${version%.*}-1"
    getent passwd memotak >/dev/null || fail "no user memotak"
    local shell uid
    shell=$(getent passwd memotak | cut -d: -f7)
    uid=$(id -u memotak)
    ((uid < 1000)) || fail "memotak is not a system user (uid $uid)"
    [[ $shell == */nologin || $shell == */false ]] || fail "memotak can log in ($shell)"
    [[ $(stat -c '%U:%G %a' /var/lib/memotak) == "memotak:memotak 700" ]] ||
        fail "/var/lib/memotak is $(stat -c '%U:%G %a' /var/lib/memotak)"
    [[ $(stat -c '%U:%G %a' /var/backups/memotak 2>&1) == "memotak:memotak 700" ]] ||
        fail "/var/backups/memotak is $(stat -c '%U:%G %a' /var/backups/memotak 2>&1)"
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

# ---------------------------------------------------------------- the unit, by hand

# unit_values KEY: the installed unit's values of KEY, one a line.
unit_values() { sed -nE "s/^$1=//p" "$unit" | tr ' ' '\n' | sed '/^$/d'; }

# The unit's command line as its user, with what the unit lets it write
# writable and the rest of the system read-only (ProtectSystem=strict):
# StateDirectory and RuntimeDirectory under /var/lib and /run, and
# ReadWritePaths. What systemd would make before the start is made here.
unit_pid=
unit_start() {
    local writable=() name path
    for name in $(unit_values StateDirectory); do writable+=("/var/lib/$name"); done
    for name in $(unit_values RuntimeDirectory); do
        install -d -o memotak -g memotak -m "$(unit_values RuntimeDirectoryMode)" "/run/$name"
        writable+=("/run/$name")
    done
    for path in $(unit_values ReadWritePaths); do writable+=("${path#-}"); done
    local command
    command=$(sed -nE 's/^ExecStart=//p' "$unit")
    [[ -n $command ]] || fail "the unit has no ExecStart"
    # shellcheck disable=SC2016 # expanded by the inner shell
    setsid unshare --mount --propagation private -- bash -c '
        set -e
        for path in "${@:2}"; do mount --bind "$path" "$path"; done
        mount -o remount,bind,ro /
        mount -o remount,bind,ro /run
        for path in "${@:2}"; do mount -o remount,bind,rw "$path"; done
        exec runuser -u memotak -- $1' unit "$command" "${writable[@]}" >>"$DIR/unit.out" 2>&1 </dev/null &
    unit_pid=$!
    tb_wait_until 10 unit_listening || { cat "$DIR/unit.out"; fail "the unit's server does not listen on 127.0.0.1:5555"; }
}
unit_listening() { [[ -S /run/memotak/admin.sock ]] && (exec 3<>/dev/tcp/127.0.0.1/5555) 2>/dev/null; }
unit_stop() {
    [[ -n $unit_pid ]] && tb_stop_pid "$unit_pid"
    unit_pid=
}
# What README.Debian's commands call; only this one unit is there.
systemctl() {
    case $1 in
    start) unit_start ;;
    stop) unit_stop ;;
    *) fail "README.Debian runs 'systemctl $*', which this test does not know" ;;
    esac
}

# readme_commands SECTION: the commands of README.Debian's SECTION, as they
# stand (the indented lines that are no file list, with their continuations).
readme_commands() {
    awk -v section="$1" '
        $0 == section { inside = 1; next }
        inside && /^-+$/ { if (underlined++) exit; next }
        inside && /^  [^ ]/ { sub(/^  /, ""); print }' /usr/share/doc/memotak-server/README.Debian
}

# run_commands FILE LOG: each line of FILE as the shell runs it, in this
# shell (systemctl is the function above); the first that fails fails.
run_commands() {
    local line
    while IFS= read -r line; do
        eval "$line" >>"$2" 2>&1 </dev/null || { cat "$2" "$DIR/unit.out"; fail "README.Debian's '$line' failed"; }
    done <"$1"
}

# README.Debian's backup, copy-off and restore, followed literally: a
# message to alice stored before the backup comes back after the restore;
# the one stored after it is gone.
check_backup() {
    readme_commands "Backing up the messages" >"$DIR/backup-commands.sh"
    grep -q '^memotak-server backup /var/backups/memotak/' "$DIR/backup-commands.sh" &&
        grep -q '^systemctl start memotak-server' "$DIR/backup-commands.sh" ||
        { cat "$DIR/backup-commands.sh"; fail "README.Debian has no backup and restore commands"; }
    mkdir -p /media/offsite
    : >"$DIR/unit.out"
    systemctl start memotak-server
    # alice logs on once (self-registration makes her), then is away.
    exec 3<>/dev/tcp/127.0.0.1/5555
    printf '\002CONNECT\nalice\ntestbox\n0000\003' >&3
    alice_known() { /usr/bin/memotak-server users 2>/dev/null | grep -qw alice; }
    tb_wait_until 5 alice_known || fail "alice did not become a user"
    exec 3<&-
    /usr/bin/memotak-server send --to alice --from bob "Before the backup" >"$DIR/send.out" 2>&1 ||
        { cat "$DIR/send.out"; fail "memotak-server send failed"; }
    # Its commands up to the restore: the backup and the copy off.
    sed -n '/^systemctl stop/q;p' "$DIR/backup-commands.sh" >"$DIR/backup-part.sh"
    run_commands "$DIR/backup-part.sh" "$DIR/backup.out"
    local copy
    copy=$(find /media/offsite -name 'memotak-*.db' | head -n 1)
    [[ -n $copy ]] || fail "no copy in /media/offsite after README.Debian's backup commands"
    /usr/bin/memotak-server send --to alice --from bob "After the backup" >"$DIR/send.out" 2>&1 ||
        { cat "$DIR/send.out"; fail "memotak-server send failed"; }
    # The restore.
    sed -n '/^systemctl stop/,$p' "$DIR/backup-commands.sh" >"$DIR/restore-part.sh"
    run_commands "$DIR/restore-part.sh" "$DIR/restore.out"
    [[ $(stat -c '%U:%G %a' /var/lib/memotak/memotak.db) == "memotak:memotak 600" ]] ||
        fail "the restored database is $(stat -c '%U:%G %a' /var/lib/memotak/memotak.db)"
    exec 3<>/dev/tcp/127.0.0.1/5555
    printf '\002CONNECT\nalice\ntestbox\n0000\003' >&3
    timeout 3 cat <&3 >"$DIR/restored.in" || true
    exec 3<&-
    grep -q 'Before the backup' "$DIR/restored.in" || fail "the restored database lost the message stored before the backup"
    ! grep -q 'After the backup' "$DIR/restored.in" || fail "the restore did not put the copy in place"
    systemctl stop memotak-server
    say "README.Debian's backup, copy-off and restore, followed literally with the unit's writable paths: the message came back"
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

# Kerberos sign-on through the real unit, in its sandbox: a throw-away realm
# on this namespace's loopback, the service's keytab where README.Debian
# puts it, and a desk's ticket (sign_on_peer.py). The replay cache is the
# unit's (KRB5RCACHEDIR in the state directory): the same ticket a second
# time is refused, which only a cache the service could write finds.
check_sign_on_unit() {
    grep -qx 'RestartPreventExitStatus=2 3 4 5 6 8 9' "$unit" ||
        fail "the unit restarts after an exit code an administrator must mend: $(grep RestartPrevent "$unit")"
    dpkg-query -W -f='${Depends}\n' memotak-server | grep -q 'libgssapi-krb5-2' ||
        fail "the package does not depend on libgssapi-krb5-2: $(dpkg-query -W -f='${Depends}' memotak-server)"
    if [[ ! -x /usr/sbin/krb5kdc ]] || ! /usr/bin/python3 -c 'import gssapi' 2>/dev/null; then
        say "sign-on under the unit: not checked (no krb5kdc or python3-gssapi)"
        return 0
    fi
    # shellcheck source=../../tools/krb5_realm.sh
    source "$here/../../tools/krb5_realm.sh"
    rm -rf "$DIR/realm"
    kr_start "$DIR/realm" || fail "the test realm did not start"
    kr_add_user alice pw-a && kr_add_service memotak/localhost "$DIR/realm/memotak.keytab" &&
        kr_kinit alice pw-a "$DIR/realm/alice.cc" || { kr_stop; fail "the test realm's principals"; }
    memotak-server tls-init localhost >/dev/null 2>"$DIR/tls-init-unit.err" || { kr_stop; cat "$DIR/tls-init-unit.err"; fail "tls-init failed"; }
    install -m 600 -o memotak -g memotak "$DIR/realm/memotak.keytab" /var/lib/memotak/memotak.keytab
    cp "$config" "$DIR/config.before-sign-on"
    cat >>"$config" <<'CONF'
tls-certificate = "/var/lib/memotak/tls-certificate.pem"
tls-key = "/var/lib/memotak/tls-key.pem"
sign-on = "kerberos"
keytab = "/var/lib/memotak/memotak.keytab"
CONF
    systemctl restart memotak-server || { kr_stop; journalctl -u memotak-server --no-pager | tail -20; fail "the unit did not start with Kerberos sign-on"; }
    tb_wait_until 10 unit_listening || { kr_stop; fail "the unit with sign-on does not listen"; }
    local answers
    answers=$(/usr/bin/python3 "$here/sign_on_peer.py" 127.0.0.1 5555 /var/lib/memotak/tls-certificate.pem \
        "$DIR/realm/alice.cc" --twice 2>&1)
    kr_stop
    [[ $(sed -n 1p <<<"$answers") == "DONE alice" ]] || fail "no sign-on through the unit: $answers"
    [[ $(sed -n 2p <<<"$answers") == "ERROR Sign-on refused: "* ]] || fail "a replayed ticket was taken: $answers"
    [[ -n $(find /var/lib/memotak/ -maxdepth 1 -name 'krb5_*rcache*') ]] ||
        fail "no replay cache in /var/lib/memotak: $(ls -la /var/lib/memotak/)"
    # A keytab others may read stops the start, with its own code, and no restarts.
    chmod 640 /var/lib/memotak/memotak.keytab
    if systemctl restart memotak-server >"$DIR/restart-keytab.out" 2>&1; then
        fail "systemctl restart with a keytab others may read reported success"
    fi
    local code
    code=$(systemctl show -p ExecMainStatus --value memotak-server)
    [[ $code == 9 ]] || fail "the unit's status with a keytab others may read is $code, not 9"
    cp "$DIR/config.before-sign-on" "$config"
    rm -f /var/lib/memotak/memotak.keytab
    systemctl restart memotak-server || fail "systemctl restart without sign-on failed"
    say "Kerberos sign-on through the unit, its replay cache in /var/lib/memotak refusing a replay; a keytab others may read: status 9"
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
--boot-root) boot_root ;;
--in-systemd) in_systemd_root "$2" ;;
*) outside ;;
esac
