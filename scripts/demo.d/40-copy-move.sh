# Copy and move between users
set -euo pipefail
notes="$SANDBOX/data/data/com.example.notes"
u10="$SANDBOX/data/user/10"

# The app's data in user 0, owned by its uid 10055.
run stat "$notes" "$notes/files" "$notes/files/list.txt"

# Copied into container user 10: everything copied belongs to the app's uid
# in user 10 (1010055) and carries user 10's label.
run copy "$notes" "$u10/com.example.notes" --user 10
run stat "$u10/com.example.notes" "$u10/com.example.notes/files" \
  "$u10/com.example.notes/files/list.txt" "$u10/com.example.notes/files/drafts/one.txt"

# Again with --keep: the existing file stays, the copy takes a free name.
run copy "$notes/files/list.txt" "$u10/com.example.notes/files/list.txt" --user 10 --keep
run stat "$u10/com.example.notes/files/list.txt" "$u10/com.example.notes/files/list (1).txt"

# Moved: the missing parent "moved" is made like /data/user/10, the source
# is removed only after the copy is owned and on disk.
run copy "$notes" "$u10/moved/com.example.notes" --user 10 --move
run stat "$u10/moved" "$u10/moved/com.example.notes/files/list.txt"
run stat "$notes"
run copy "$notes" "$u10/again" --user 10

# Moved back to user 0, where the app's files are 10055's again.
run copy "$u10/moved/com.example.notes" "$notes" --user 0 --move
run stat "$notes" "$notes/files/list.txt"

# Owner texts for other sources and destinations.
run owner "$u10/x" --user 10 --source-uid 0
run owner /data/clipboard/x --user 10 --source-uid 10055
run owner "$u10/x" --user 10 --source-uid 99010

# Parents of a destination made ahead, and a tree given numeric owners.
run prep-dst "$SANDBOX/data/media/10/Download/new/photo.jpg"
run stat "$SANDBOX/data/media/10/Download" "$SANDBOX/data/media/10/Download/new"
run chown-tree "$u10/com.example.notes" 1010056 1010056
run stat "$u10/com.example.notes/files/list.txt"
