# cp engine: a tree copy with -r, then -q copies under free names
set -euo pipefail
notes="$SANDBOX/data/data/com.example.notes/files"
backup="$SANDBOX/data/media/10/notes"
# The target does not exist yet: the source tree's contents become it.
run cp --user 10 -- -rv "$notes" "$backup"
run stat "$backup" "$backup/list.txt" "$backup/drafts/one.txt"
# Copying again with -q keeps every existing file and writes " (1)" names.
run cp --user 10 -- -rq "$notes" "$backup"
run cp --user 10 -- -q "$notes/list.txt" "$backup/list.txt"
(cd "$backup" && find . -type f | sort | sed 's/^/  /')
