#!/usr/bin/env bash
# Runs a command against a throw-away PostgreSQL server:
#   bash scripts/with-postgres.sh COMMAND [ARGS...]
# The cluster lives in a temporary folder, listens on a unix socket there and on no
# TCP port, and admits local users by peer authentication, so no password exists.
# The command gets a fresh, empty database through RUVO_TEST_DSN; the server is
# stopped and the folder removed afterwards. Under root the server runs as the
# "postgres" account (PostgreSQL refuses to run as root).
set -euo pipefail

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi

bindir=""
if command -v pg_config >/dev/null 2>&1 && [ -x "$(pg_config --bindir)/initdb" ]; then
    bindir=$(pg_config --bindir)
fi
if [ -z "$bindir" ]; then
    for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
        if [ -x "$d/initdb" ]; then bindir=$d; break; fi
    done
fi
if [ -z "$bindir" ]; then
    echo "$0: PostgreSQL server binaries not found (install the postgresql package)" >&2
    exit 1
fi

me=$(id -un)
case "$me" in
    *[!A-Za-z0-9_]* | "") echo "$0: unsupported login name for a database role: $me" >&2; exit 1 ;;
esac

# Short path: a unix socket path may not exceed about 100 characters.
root=$(mktemp -d /tmp/ruvo-pg.XXXXXX)
data="$root/data"
log="$root/server.log"

as_server() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

if [ "$(id -u)" -eq 0 ]; then chown postgres: "$root"; fi
chmod 700 "$root"

cleanup() {
    as_server "$bindir/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$root"
}
trap cleanup EXIT

as_server "$bindir/initdb" -D "$data" -A peer --no-sync -E UTF8 --locale=C >"$root/initdb.log" 2>&1 || {
    cat "$root/initdb.log" >&2
    exit 1
}
# No TCP at all; the socket is reachable only inside the 0700 folder. The cluster is
# thrown away afterwards, so durability settings are off for speed. Autovacuum is off
# too: its workers belong to the server's account, and one at work in a database makes
# the tests' DROP DATABASE ... WITH (FORCE) fail, as the tests' role may not end it.
as_server "$bindir/pg_ctl" -D "$data" -l "$log" -w -s start \
    -o "-c listen_addresses='' -k $root -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c autovacuum=off" || {
    cat "$log" >&2
    exit 1
}

psql_admin() { as_server "$bindir/psql" -h "$root" -d postgres -v ON_ERROR_STOP=1 -q -X "$@"; }
server_user=$(as_server id -un)
if [ "$me" != "$server_user" ]; then
    # Peer authentication maps the login name to a role of the same name.
    psql_admin -c "CREATE ROLE \"$me\" LOGIN CREATEDB"
fi
db="ruvo_test_$$"
psql_admin -c "CREATE DATABASE \"$db\" OWNER \"$me\""

export RUVO_TEST_DSN="postgresql+psycopg2:///$db?host=$root"
set +e
"$@"
status=$?
set -e
exit $status
