# Sourced by the scripts: runs a command as one stage of a longer job.

# stage WHAT LOG COMMAND...: prints one line for the stage, keeps everything the
# command writes in LOG, and on failure prints that log and returns the
# command's status.
stage() {
    local what="$1" log="$2"
    shift 2
    mkdir -p "$(dirname "$log")"
    printf '%s ...' "$what"
    local started=$SECONDS status=0
    "$@" >"$log" 2>&1 </dev/null || status=$?
    if [ "$status" -eq 0 ]; then
        echo " done ($((SECONDS - started)) s)"
        return 0
    fi
    echo " FAILED (exit $status); its log, kept in $log:"
    cat "$log"
    echo "$what failed; the whole log is in $log" >&2
    return "$status"
}
