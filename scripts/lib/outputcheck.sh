# A check of a command's whole output, for scripts whose output people and CI logs read. Source this file;
# it defines functions only.

# check_output FILE MAX_REPEATS MAX_LINES
# Fails, saying why, when one line (blank lines aside) occurs more than MAX_REPEATS times in FILE or FILE
# has more than MAX_LINES lines: a message printed over and over hides the warnings and the summary.
check_output() {
    local file=$1 max_repeats=$2 max_lines=$3 lines repeats=0 line=
    lines=$(wc -l < "$file")
    read -r repeats line < <(grep -v '^[[:space:]]*$' "$file" | sort | uniq -c | sort -rn | head -n 1) || true
    if [ "${repeats:-0}" -gt "$max_repeats" ]; then
        echo "The output repeats this line $repeats times (at most $max_repeats allowed): $line" >&2
        return 1
    fi
    if [ "$lines" -gt "$max_lines" ]; then
        echo "The output has $lines lines (at most $max_lines allowed)" >&2
        return 1
    fi
}
