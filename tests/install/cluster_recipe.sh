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
# carry on there, and the database holds both messages. Then the guide's
# "Automatic failover with Patroni and etcd" on new machines db1, db2 and
# etcd3: three etcd members, Patroni on db1 and db2 (db1 the leader, db2 its
# synchronous standby), the nodes on it; db1 taken off the network, Patroni
# promotes db2 by itself and the nodes carry on there with everything.
#
#   bash tests/install/cluster_recipe.sh SERVER_EXE SOURCE_DIR
# Exit codes: 0 passed, 1 failed, 77 skipped (no PostgreSQL 15, not root;
# no Patroni or etcd for the second recipe).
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
    # Whatever still runs in the machines' namespaces is this test's.
    local m
    for m in $(ip netns list 2>/dev/null | cut -d' ' -f1); do
        ip netns pids "$m" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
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
# in_machine MACHINE COMMAND...: in the machine's network and mount namespaces.
in_machine() { local m=$1; shift; nsenter -t "$(cat "$WORK/$m.holder")" -m -n -- "$@"; }
as_postgres() { (cd "$WORK" && exec setpriv --reuid=postgres --regid=postgres --clear-groups -- "$@"); }

# What the guide's `systemctl` does on the machine $machine.
systemctl() {
    local action=$1 unit=$2
    if [[ $1 == disable || $1 == enable ]] && [[ $2 == --now ]]; then
        action="$1 $2" unit=$3
        # The machines of the Patroni recipe have no cluster of Debian's own
        # running: there is nothing to disable.
        [[ $unit == postgresql && $1 == disable ]] && return 0
    fi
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
    etcd)
        [[ $action == restart ]] || fail "the guide runs 'systemctl $*', which this test does not know"
        # As the package's unit runs it: its environment from /etc/default/etcd.
        in_machine "$machine" sh -c 'set -a; . /etc/default/etcd; exec setpriv --reuid=etcd --regid=etcd --clear-groups -- etcd' \
            >>"$WORK/$machine-etcd.log" 2>&1 </dev/null &
        ;;
    patroni)
        [[ $action == "enable --now" ]] || fail "the guide runs 'systemctl $*', which this test does not know"
        (cd "$WORK" && exec nsenter -t "$(cat "$WORK/$machine.holder")" -m -n -- setpriv --reuid=postgres --regid=postgres \
            --clear-groups -- patroni /etc/patroni/config.yml) >>"$WORK/$machine-patroni.log" 2>&1 </dev/null &
        ;;
    *) fail "the guide runs 'systemctl $*', which this test does not know" ;;
    esac
}

# guide_block TITLE: the guide's ```sh block whose first line is "# TITLE",
# in its section on the primary and the standby.
by_hand='### Two servers on one PostgreSQL database, with a standby, by hand'
section=$by_hand
guide_block() {
    awk -v section="$section" -v title="# $1" '
        $0 == section { inside = 1; next }
        inside && /^### / { exit }
        inside && $0 == "```sh" { block = 1; first = 1; next }
        block && $0 == "```" { if (mine) exit; block = 0; next }
        block && first { first = 0; mine = ($0 == title); next }
        block && mine { print }' "$guide"
}
# The config file's lines of the first recipe: its plain ``` block.
guide_config() {
    awk -v section="$by_hand" '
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
    export -f in_machine
    # A machine of the first recipe has its socket in a folder of its own; one
    # of the second its own /var/run/postgresql.
    local run=(ip netns exec "$machine") socket=$WORK/$machine/run
    if [[ -f $WORK/$machine.holder ]]; then
        run=(nsenter -t "$(cat "$WORK/$machine.holder")" -m -n --)
        socket=/var/run/postgresql
    fi
    if ! PGHOST=$socket "${run[@]}" bash -euo pipefail "$file" <<<"${3:-}" \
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

# guide_fenced FENCE: the first block of the section that opens with FENCE
# ("```" for a file's lines, "```yaml").
guide_fenced() {
    awk -v section="$section" -v fence="$1" '
        $0 == section { inside = 1; next }
        inside && /^### / { exit }
        inside && /^```/ && !block { block = 1; mine = ($0 == fence); next }
        inside && /^```/ { if (mine) exit; block = 0; next }
        block && mine { print }' "$guide"
}

# The second recipe, "Automatic failover with Patroni and etcd", on new
# machines db1, db2 and etcd3, each a network and a mount namespace of its
# own (its /etc/patroni, /etc/default/etcd, /var/lib/postgresql,
# /var/lib/etcd and /run/postgresql); memo1 and memo2 as they are, started
# again on the new database.
part_patroni() {
    local m
    for m in memo1 memo2; do { kill -TERM "$(cat "$WORK/$m/pid")" && wait "$(cat "$WORK/$m/pid")"; } 2>/dev/null || true; done
    for dir in "${clusters[@]}"; do
        as_postgres "$pg/pg_ctl" -D "$dir/etc" -m immediate -w stop >/dev/null 2>&1 || true
    done
    clusters=()
    ip netns del db1
    ip netns del db2
    address[etcd3]=192.168.1.12
    install -d /var/lib/postgresql /var/lib/etcd /run/postgresql
    for m in db1 db2 etcd3; do
        ip netns add "$m"
        ip link add "p-$m" type veth peer name eth0 netns "$m"
        ip link set "p-$m" master br0 up
        ip netns exec "$m" sh -c "ip link set lo up && ip address add ${address[$m]}/24 dev eth0 && ip link set eth0 up"
        cp /etc/default/etcd "$WORK/$m-default-etcd"
        # The machine's own files, mounted by a process that holds its
        # namespaces for the test.
        ip netns exec "$m" unshare --mount --propagation private sh -c '
            mount -t tmpfs -o mode=0755 tmpfs /etc/patroni &&
            mount -t tmpfs -o mode=0755 tmpfs /var/lib/postgresql &&
            mount -t tmpfs -o mode=0700 tmpfs /var/lib/etcd &&
            mount -t tmpfs -o mode=2775 tmpfs /run/postgresql &&
            mount --bind "$1" /etc/default/etcd &&
            chown postgres:postgres /var/lib/postgresql /run/postgresql && chown etcd:etcd /var/lib/etcd &&
            install -d -o postgres -g postgres -m 0755 /var/lib/postgresql/15 &&
            echo ready >"$2" && exec sleep 86400' sh "$WORK/$m-default-etcd" "$WORK/$m.ready" \
            >>"$WORK/$m.log" 2>&1 </dev/null &
        echo "$!" >"$WORK/$m.holder"
        disown "$!"  # ended by the cleanup, without a word
        tb_wait_until 5 test -s "$WORK/$m.ready" || fail "the machine $m was not made"
    done
    section='### Automatic failover with Patroni and etcd'
    # Each machine's files as the guide says: db1's, the others with their
    # own name and address.
    local etcd yaml superuser=Super-$RANDOM$RANDOM
    etcd=$(guide_fenced '```')
    yaml=$(guide_fenced '```yaml')
    [[ -n $etcd && -n $yaml ]] || fail "the guide's Patroni recipe has no /etc/default/etcd or config.yml"
    for m in db1 db2 etcd3; do
        sed -E "/^ETCD_INITIAL_CLUSTER=/!{s/\"db1\"/\"$m\"/; s/192\.168\.1\.10/${address[$m]}/g}" <<<"$etcd" \
            >"$WORK/$m-default-etcd"
    done
    for m in db1 db2; do
        sed -E "s/^name: db1$/name: $m/; /^  (listen|connect_address): /s/192\.168\.1\.10/${address[$m]}/;
            s/SUPERUSER-PASSWORD/$superuser/; s/REPLICATOR-PASSWORD/$replicator_password/" <<<"$yaml" |
            in_machine "$m" sh -c 'cat >/etc/patroni/config.yml'
    done
    for m in db1 db2 etcd3; do run_block "$m" etcd; done
    run_block db1 'db1 and db2, Patroni'
    patroni_list() { in_machine "$1" setpriv --reuid=postgres --regid=postgres --clear-groups -- \
        patronictl -c /etc/patroni/config.yml list 2>>"$WORK/patronictl.log"; }
    leader() { patroni_list db1 | grep -Eq '\| db1 +\| [0-9.]+ +\| Leader +\| running'; }
    tb_wait_until 60 leader || { patroni_list db1 || true; fail "db1 did not become the leader"; }
    run_block db2 'db1 and db2, Patroni'
    sync_standby() { patroni_list db1 | grep -Eq '\| db2 +\| [0-9.]+ +\| Sync Standby +\| (running|streaming)'; }
    tb_wait_until 90 sync_standby || { patroni_list db1 || true; fail "db2 did not become the synchronous standby"; }
    say "Patroni: db1 the leader, db2 its synchronous standby"
    run_block db1 'the leader' "$memotak_password"

    machine=memo1 systemctl restart memotak-server
    machine=memo2 systemctl restart memotak-server
    rm -f "$WORK/memo1/port" "$WORK/memo2/port"
    tb_wait_until 20 listening memo1 || fail "memo1 does not listen on the Patroni cluster"
    tb_wait_until 20 listening memo2 || fail "memo2 does not listen on the Patroni cluster"
    pids+=("$(cat "$WORK/memo1/pid")" "$(cat "$WORK/memo2/pid")")
    logon 192.168.1.3
    logon 192.168.1.2
    tb_wait_until 10 known memo1 || fail "alice is not a user of memo1"
    tb_wait_until 10 known memo2 || fail "alice is not a user of memo2"
    send memo1 "Before db1 went" || fail "memo1 did not store the message on the Patroni cluster"
    tb_wait_until 5 arrived "Before db1 went" || fail "the message through memo1 did not reach alice on memo2"
    say "a message through memo1 reached alice on memo2"

    # db1 goes as a machine does: off the network.
    ip link set p-db1 down
    local gone
    gone=$(tb_now)
    stored_on_db2() { send memo1 "After db1 went"; }
    tb_wait_until 120 stored_on_db2 || { patroni_list db2 || true; fail "memo1 stores nothing once db1 is gone"; }
    say "memo1 stored again $(tb_since "$gone") after db1 went (Patroni's ttl is 30 s)"
    # memo2 finds db2 at its own next attempt: each tries db1 first, which
    # answers nothing now, for its connect_timeout of 2 s.
    tb_wait_until 30 arrived "After db1 went" || fail "the message after db1 went did not reach alice on memo2"
    say "it reached alice on memo2 $(tb_since "$gone") after db1 went"
    [[ $(in_machine db2 runuser -u postgres -- psql -d memotak -Atc \
        "SELECT string_agg(convert_from(body, 'UTF8'), ',' ORDER BY seq) FROM messages") == \
        "Before db1 went,After db1 went" ]] || fail "db2 does not hold the two messages once each"
    say "Patroni promoted db2 by itself; the nodes carried on there with everything"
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
say "the guide's primary, standby, two nodes and failover by hand, followed literally"
if ! command -v patroni >/dev/null || ! command -v etcd >/dev/null; then
    say "SKIPPED: the Patroni recipe: no patroni or etcd (bash tools/setup.sh packages installs them)"
    exit 77
fi
part_patroni
say "passed: both recipes, followed literally"
