#!/bin/sh
# The launcher's command line as scripts use it: statuses, the report and
# syslog descriptors, refusals, and a stop from outside. Usage: launcher_test.sh ZV_SANDBOX
set -u
L=$1
tmp=$(mktemp -d /tmp/zv-rig-cli-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
printf 'fixture\n' >"$tmp/f"
ln -s f "$tmp/link"

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect_status WANT COMMAND...: runs COMMAND, stdout+stderr to $tmp/out
expect_status() {
    want=$1
    shift
    "$@" >"$tmp/out" 2>&1
    got=$?
    [ "$got" = "$want" ] || fail "status $got, not $want: $* ($(cat "$tmp/out"))"
}

expect_status 0 "$L" -- true
expect_status 7 "$L" -- sh -c 'exit 7'
expect_status 143 "$L" -- sh -c 'kill -TERM $$'
expect_status 127 "$L" -- zv-rig-no-such-command
expect_status 0 "$L" --help
grep -q '^usage: zv-sandbox' "$tmp/out" || fail "--help prints no usage"

# Setup failures are 125 with a message, and the command never runs.
for opts in "--keep-cap sys_boot" "--keep-cap sys_nonsense" "--bogus" "--timeout x" \
            "--node /dev/x=q:1:2" "--file /usr/zv-rig-x=$tmp/f" "--bind /etc:relative" \
            "--bind $tmp:$tmp/link" "--bind $tmp:/tmp/zv-rig-missing-$$"; do
    # shellcheck disable=SC2086
    expect_status 125 "$L" $opts -- sh -c 'echo ran'
    grep -q '^zv-sandbox: ' "$tmp/out" || fail "no message for $opts"
    grep -q '^ran' "$tmp/out" && fail "command ran despite $opts"
done

# Both option forms; a file placed from the host.
expect_status 0 "$L" --file=/etc/zv-rig/x="$tmp/f" --cwd /etc/zv-rig -- cat x
[ "$(cat "$tmp/out")" = fixture ] || fail "placed file reads '$(cat "$tmp/out")'"

# Time-out: status 124 and the report.
expect_status 124 "$L" --timeout 0.3 --report-fd 3 -- sleep 10 3>"$tmp/report"
head -n 1 "$tmp/report" | grep -q '^started [0-9][0-9]*$' || fail "report starts '$(head -n 1 "$tmp/report")'"
[ "$(tail -n 1 "$tmp/report")" = timeout ] || fail "report ends '$(tail -n 1 "$tmp/report")'"
expect_status 3 "$L" --report-fd 3 -- sh -c 'exit 3' 3>"$tmp/report"
[ "$(tail -n 1 "$tmp/report")" = "exit 3" ] || fail "report ends '$(tail -n 1 "$tmp/report")'"

# Syslog goes to stderr by default, to the given descriptor otherwise.
expect_status 0 "$L" --dev-log -- logger -d -u /dev/log -t zvrig hello
grep -q 'zvrig: hello$' "$tmp/out" || fail "syslog not on stderr: $(cat "$tmp/out")"
expect_status 0 "$L" --dev-log --dev-log-fd 3 -- logger -d -u /dev/log -t zvrig hello 3>"$tmp/log"
grep -q 'zvrig: hello$' "$tmp/log" || fail "syslog not in the file: $(cat "$tmp/log")"
[ -s "$tmp/out" ] && fail "syslog also on stderr: $(cat "$tmp/out")"

# SIGTERM to the launcher ends the whole sandbox, with or without a pid namespace.
# (Checked by the pids seen inside: namespace identities are reused at once.)
for opts in "" "--pid"; do
    : >"$tmp/report"
    # shellcheck disable=SC2086
    "$L" $opts --report-fd 3 -- sh -c 'sleep 1000 & sleep 1000 & echo ready; wait' 3>"$tmp/report" >"$tmp/out" 2>&1 &
    launcher=$!
    i=0
    while ! { grep -q ready "$tmp/out" && grep -q started "$tmp/report"; } && [ $i -lt 100 ]; do
        sleep 0.05
        i=$((i + 1))
    done
    pid=$(sed -n 's/^started //p' "$tmp/report")
    ns=$(readlink "/proc/$pid/ns/mnt")
    [ -n "$ns" ] || fail "no namespace for the sandbox ($opts)"
    inside=""
    for p in /proc/[0-9]*; do
        [ -n "$ns" ] && [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$ns" ] && inside="$inside ${p#/proc/}"
    done
    kill -TERM "$launcher"
    wait "$launcher"
    status=$?
    [ "$status" = 137 ] || fail "stopped launcher ($opts) exits $status"
    set -- $inside
    [ $# -ge 3 ] || fail "only '$inside' seen inside ($opts)"
    for p in $inside; do
        [ -e "/proc/$p" ] && fail "process $p ($opts) survived the stop: $(cat "/proc/$p/cmdline" | tr '\0' ' ')"
    done
done

[ -L "$tmp/link" ] || fail "a refused bind removed the host's link"
[ -e "/tmp/zv-rig-missing-$$" ] && fail "a refused bind made a mount point on the host"

[ "$failures" = 0 ] && echo "all launcher checks passed"
[ "$failures" = 0 ]
