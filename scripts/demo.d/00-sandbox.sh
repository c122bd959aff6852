# The sandbox device tree
set -euo pipefail
# An owner's app data tree, shared media of user 0, and an empty user 10.
mkdir -p "$SANDBOX/data/data/com.example.notes/files/drafts" \
         "$SANDBOX/data/media/0/DCIM/Camera" "$SANDBOX/data/media/10" \
         "$SANDBOX/data/user/10"
printf 'shopping list\n' >"$SANDBOX/data/data/com.example.notes/files/list.txt"
printf 'draft one\n' >"$SANDBOX/data/data/com.example.notes/files/drafts/one.txt"
head -c 300000 /dev/urandom >"$SANDBOX/data/media/0/DCIM/Camera/IMG_0001.jpg"
if [ "$(id -u)" -eq 0 ]; then
  chown -R 10055:10055 "$SANDBOX/data/data/com.example.notes"
  chown -R 1023:1023 "$SANDBOX/data/media/0"
fi
(cd "$SANDBOX" && find . | sort | sed 's/^/  /')
