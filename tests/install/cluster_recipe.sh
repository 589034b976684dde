#!/usr/bin/env bash
# The deployment guide's "Two servers on one PostgreSQL database, with a
# standby, by hand", followed literally: its command blocks, taken from
# docs/deploying.md and run as they stand (the office's addresses too), as
# root, with `systemctl` standing for the machines' units. The four
# machines are network namespaces of the test's own with the guide's
# addresses (192.168.1.2, .3, .10, .11), on a bridge in a network namespace
# of its own (no packet leaves it), all in a mount namespace with its own
# /etc/hosts (db1 and db2), /etc/passwd and /etc/group (the package's user
# memotak), /var/lib (the nodes' /var/lib/memotak) and /run; the machine's
# own files are never touched.
# db1 and db2 are PostgreSQL 15 clusters laid out as Debian's package lays
# out its 15/main (the configuration apart from the data, port 5432, peer
# for local connections and scram-sha-256 for the network), each with its
# own socket folder (a machine's /var/run/postgresql), listening on no
# address until the guide says which. Then: the standby streams and is
# synchronous; the two nodes with the guide's config deliver a message
# across; db1 stops, the guide's failover commands run on db2, the nodes
# carry on there, and the database holds both messages.
#
#   bash tests/install/cluster_recipe.sh SERVER_EXE SOURCE_DIR
# Exit codes: 0 passed, 1 failed, 77 skipped (no PostgreSQL 15, not root).
set -euo pipefail

server=$(realpath "$1")
source_dir=$(realpath "$2")
guide=$source_dir/docs/deploying.md
pg=/usr/lib/postgresql/15/bin
say() { printf '[cluster_recipe] %s\n' "$*"; }
[[ -x $pg/initdb ]] || { say "SKIPPED: PostgreSQL 15 is not installed (bash tools/setup.sh packages)"; exit 77; }
(($(id -u) == 0)) || { say "SKIPPED: needs root (namespaces of its own)"; exit 77; }

if [[ ${CLUSTER_RECIPE_INSIDE:-} != 1 ]]; then
    work=$(mktemp -d /tmp/memotak-recipe-XXXXXX)
    chmod 711 "$work"
    status=0
    CLUSTER_RECIPE_INSIDE=1 WORK=$work unshare --mount --net --propagation private bash "$0" "$@" || status=$?
    rm -rf "$work"
    exit "$status"
fi

# shellcheck source=tools/testbed.sh
source "$source_dir/tools/testbed.sh"
fail() {
    say "FAILED: $*"
    local log
    for log in "$WORK"/*.log "$WORK"/*/postgres.log "$WORK"/*/events; do
        [[ -f $log ]] && { echo "--- $log"; tail -n 15 "$log"; }
    done
    exit 1
}
pids=()
clusters=()
cleanup() {
    local pid dir
    for pid in "${pids[@]}"; do { kill -TERM "$pid" && wait "$pid"; } 2>/dev/null || true; done
    for dir in "${clusters[@]}"; do
        setpriv --reuid=postgres --regid=postgres --clear-groups -- "$pg/pg_ctl" -D "$dir/etc" -m immediate -w stop \
            >/dev/null 2>&1 || true
    done
}
trap cleanup EXIT

# ---- the four machines: a network namespace each, on one bridge
mount -t tmpfs -o mode=0755 tmpfs /run  # ip netns keeps its namespaces there
ip link set lo up
ip link add br0 type bridge
ip address add 192.168.1.100/24 dev br0
ip link set br0 up
declare -A address=([db1]=192.168.1.10 [db2]=192.168.1.11 [memo1]=192.168.1.2 [memo2]=192.168.1.3)
for m in db1 db2 memo1 memo2; do
    ip netns add "$m"
    ip link add "v-$m" type veth peer name eth0 netns "$m"
    ip link set "v-$m" master br0 up
    ip netns exec "$m" sh -c "ip link set lo up && ip address add ${address[$m]}/24 dev eth0 && ip link set eth0 up"
done
cp /etc/hosts "$WORK/hosts"
printf '192.168.1.10 db1\n192.168.1.11 db2\n' >>"$WORK/hosts"
mount --bind "$WORK/hosts" /etc/hosts
id postgres >/dev/null 2>&1 || fail "no user postgres (the package postgresql makes it)"
# The package's user, as its postinst makes it (adduser --system).
memotak_id=64321
while getent passwd "$memotak_id" >/dev/null || getent group "$memotak_id" >/dev/null; do memotak_id=$((memotak_id + 1)); done
cp /etc/passwd "$WORK/passwd"
cp /etc/group "$WORK/group"
echo "memotak:x:$memotak_id:$memotak_id::/var/lib/memotak:/usr/sbin/nologin" >>"$WORK/passwd"
echo "memotak:x:$memotak_id:" >>"$WORK/group"
mount --bind "$WORK/passwd" /etc/passwd
mount --bind "$WORK/group" /etc/group
mount -t tmpfs -o mode=0755 tmpfs /var/lib
install -d -o memotak -g memotak -m 0700 /var/lib/memotak
install -d -o postgres -g postgres -m 0755 /var/lib/postgresql
# The server's binary where the user memotak may run it.
install -m 0755 "$server" "$WORK/memotak-server"

# A cluster as `apt install postgresql` leaves one (15/main): the
# configuration in etc/, the data in data/, the socket in its own folder.
make_cluster() {
    local dir=$WORK/$1
    install -d -o postgres -g postgres -m 0755 "$dir" "$dir/etc" "$dir/run"
    install -d -o postgres -g postgres -m 0700 "$dir/data"
    as_postgres "$pg/initdb" -D "$dir/data" --auth-local=peer --auth-host=scram-sha-256 -E UTF8 --locale=C \
        >>"$WORK/$1.log" 2>&1 || fail "initdb of $1"
    as_postgres mv "$dir/data/pg_hba.conf" "$dir/data/pg_ident.conf" "$dir/etc/"
    as_postgres sh -c "cat >'$dir/etc/postgresql.conf'" <<CONF
data_directory = '$dir/data'
hba_file = '$dir/etc/pg_hba.conf'
ident_file = '$dir/etc/pg_ident.conf'
listen_addresses = ''
port = 5432
unix_socket_directories = '$dir/run'
max_connections = 20
shared_buffers = 16MB
CONF
    clusters+=("$dir")
    machine=$1 systemctl start postgresql
}
as_postgres() { (cd "$WORK" && exec setpriv --reuid=postgres --regid=postgres --clear-groups -- "$@"); }

# What the guide's `systemctl` does on the machine $machine.
systemctl() {
    local action=$1 unit=$2
    case $unit in
    postgresql)
        case $action in
        start | stop | restart)
            (cd "$WORK" && exec ip netns exec "$machine" setpriv --reuid=postgres --regid=postgres --clear-groups -- \
                "$pg/pg_ctl" -D "$WORK/$machine/etc" -l "$WORK/$machine/postgres.log" -m fast -w -t 60 "$action") \
                >>"$WORK/$machine.log" 2>&1 || fail "systemctl $action postgresql on $machine"
            ;;
        *) fail "the guide runs 'systemctl $*', which this test does not know" ;;
        esac
        ;;
    memotak-server)
        [[ $action == restart ]] || fail "the guide runs 'systemctl $*', which this test does not know"
        start_node "$machine"
        ;;
    *) fail "the guide runs 'systemctl $*', which this test does not know" ;;
    esac
}

# guide_block TITLE: the guide's ```sh block whose first line is "# TITLE",
# in its section on the primary and the standby.
section='### Two servers on one PostgreSQL database, with a standby, by hand'
guide_block() {
    awk -v section="$section" -v title="# $1" '
        $0 == section { inside = 1; next }
        inside && /^### / { exit }
        inside && $0 == "```sh" { block = 1; first = 1; next }
        block && $0 == "```" { if (mine) exit; block = 0; next }
        block && first { first = 0; mine = ($0 == title); next }
        block && mine { print }' "$guide"
}
# The config file's lines of the section: its plain ``` block.
guide_config() {
    awk -v section="$section" '
        $0 == section { inside = 1; next }
        inside && /^### / { exit }
        inside && /^```/ && !block { block = 1; plain = ($0 == "```"); next }
        inside && /^```/ { if (plain) exit; block = 0; next }
        block && plain { print }' "$guide"
}

memotak_password=Memo-$RANDOM$RANDOM
replicator_password=Repl-$RANDOM$RANDOM
# run_block MACHINE TITLE [INPUT]: the block as one script, on MACHINE
# (its PostgreSQL socket), INPUT its standard input (the passwords asked).
run_block() {
    local machine=$1 file=$WORK/block-${2//[^a-z0-9]/-}.sh
    guide_block "$2" >"$file"
    [[ -s $file ]] || fail "the guide has no block '# $2'"
    say "on $machine: the guide's block '# $2' ($(wc -l <"$file") lines)"
    export machine WORK pg
    export -f systemctl as_postgres fail say
    if ! PGHOST=$WORK/$machine/run ip netns exec "$machine" bash -euo pipefail "$file" <<<"${3:-}" \
        >>"$WORK/$machine.log" 2>&1; then
        fail "the guide's block '# $2' failed on $machine"
    fi
}

# A node as the package runs it: the package's config with the guide's
# lines in place of its own, as the user memotak.
start_node() {
    local node=$1 dir=$WORK/$1 config
    install -d -o memotak -g memotak -m 0700 "$dir"
    config=$dir/memotak-server.conf
    grep -vE '^(listen|node|database) ' "$source_dir/server/memotak-server.conf" >"$config"
    if [[ $node == memo1 ]]; then
        guide_config >>"$config"
    else
        # As the guide's comments say for the second.
        guide_config | sed 's/"192\.168\.1\.2"/"192.168.1.3"/; s/"memo1"/"memo2"/' >>"$config"
    fi
    [[ -f $dir/pid ]] && { kill "$(cat "$dir/pid")" 2>/dev/null || true; }
    rm -f "$dir/port"
    ip netns exec "$node" setsid setpriv --reuid=memotak --regid=memotak --clear-groups -- "$WORK/memotak-server" serve --config "$config" \
        --admin-socket "$dir/admin.sock" --port-file "$dir/port" >"$dir/events" 2>&1 </dev/null &
    echo "$!" >"$dir/pid"
}

# ---- db1 and db2 as the package made them
make_cluster db1
make_cluster db2
run_block db1 db1 "$memotak_password
$replicator_password"
run_block db2 db2 "$replicator_password"
on() { PGHOST=$WORK/$1/run as_postgres psql -Atc "$2" 2>>"$WORK/$1.log"; }
streaming() { [[ $(on db2 'SELECT status FROM pg_stat_wal_receiver') == streaming ]]; }
synchronous() { [[ $(on db1 'SELECT sync_state FROM pg_stat_replication') == sync ]]; }
tb_wait_until 20 streaming || fail "db2 does not stream from db1"
tb_wait_until 20 synchronous || fail "db2 is not db1's synchronous standby"
say "db2 streams from db1 and is its synchronous standby"

# ---- memo1 and memo2
run_block memo1 'memo1 and memo2' "$memotak_password"
[[ $(stat -c '%U:%G %a' /var/lib/memotak/.pgpass) == 'memotak:memotak 600' ]] ||
    fail "the password file is $(stat -c '%U:%G %a' /var/lib/memotak/.pgpass)"
machine=memo1 systemctl restart memotak-server
machine=memo2 systemctl restart memotak-server
listening() { [[ -s $WORK/$1/port ]] || { ! kill -0 "$(cat "$WORK/$1/pid")" 2>/dev/null && fail "$1 ended"; }; }
tb_wait_until 20 listening memo1 || fail "memo1 does not listen"
tb_wait_until 20 listening memo2 || fail "memo2 does not listen"
pids+=("$(cat "$WORK/memo1/pid")" "$(cat "$WORK/memo2/pid")")
port=$(tr -dc 0-9 <"$WORK/memo1/port")
[[ $port == "$(tr -dc 0-9 <"$WORK/memo2/port")" ]] || fail "the nodes listen on different ports"
say "memo1 (192.168.1.2) and memo2 (192.168.1.3) listen on port $port"

# alice at her desk on memo2, and once on memo1 too: each node knows the
# users it has seen (a node reads the directory at its start).
logon() {
    local fd
    exec {fd}<>"/dev/tcp/$1/$port"
    printf '\002CONNECT\nalice\nDESK\n0000\003' >&"$fd"
    cat <&"$fd" >"$WORK/alice-$1.in" &
    pids+=("$!")
}
logon 192.168.1.3
logon 192.168.1.2
known() { "$WORK/memotak-server" users --socket "$WORK/$1/admin.sock" 2>/dev/null | grep -qw alice; }
tb_wait_until 10 known memo1 || fail "alice is not a user of memo1"
tb_wait_until 10 known memo2 || fail "alice is not a user of memo2"
send() { "$WORK/memotak-server" send --socket "$WORK/$1/admin.sock" --to alice "$2" >>"$WORK/send.log" 2>&1; }
arrived() { grep -q "$1" "$WORK/alice-192.168.1.3.in"; }
send memo1 "Before the failover" || fail "memo1 did not store the message"
tb_wait_until 5 arrived "Before the failover" || fail "the message through memo1 did not reach alice on memo2"
say "a message through memo1 reached alice on memo2"

# ---- db1 gone, the guide's failover on db2
machine=db1 systemctl stop postgresql
stopped=$(tb_now)
run_block db2 'db2, db1 gone'
stored_again() { send memo1 "After the failover"; }
tb_wait_until 20 stored_again || fail "memo1 stores nothing after the failover"
say "memo1 stored again $(tb_since "$stopped") after db1 stopped"
tb_wait_until 5 arrived "After the failover" || fail "the message after the failover did not reach alice on memo2"
[[ $(PGHOST=$WORK/db2/run as_postgres psql -d memotak -Atc \
    "SELECT string_agg(convert_from(body, 'UTF8'), ',' ORDER BY seq) FROM messages") == \
    "Before the failover,After the failover" ]] || fail "db2 does not hold the two messages once each"
grep -q 'connected to the database again (db2:5432)' "$WORK/memo1/events" "$WORK/memo2/events" ||
    fail "the nodes do not say they moved to db2"
say "passed: the guide's primary, standby, two nodes and failover, followed literally"
