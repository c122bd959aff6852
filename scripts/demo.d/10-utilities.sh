# Whole-file copy and the small utilities
set -euo pipefail
notes="$SANDBOX/data/data/com.example.notes/files"

# A plain copy keeps the destination's own owner; with --owner it gets the
# receiving user's owner and the source's permission bits.
run copy-file "$notes/list.txt" "$SANDBOX/data/user/10/list.txt" --mode 600
run copy-file "$notes/list.txt" "$SANDBOX/data/user/10/owned.txt" --owner 1010055:1010055
run stat "$SANDBOX/data/user/10/list.txt" "$SANDBOX/data/user/10/owned.txt"
run copy-file "$notes/missing.txt" "$SANDBOX/data/user/10/missing.txt"

run base-path /data/data/com.example.notes/files --user 10
run base-path /mnt/sdcard/DCIM --user 150
run base-path /sdcard/DCIM --user 10

printf '\n$ printf %%s '\''shopping list'\'' | vesk-fm base64-encode | vesk-fm base64-decode\n'
# The encoded text is shown from a variable: "tee /dev/stderr" would reopen
# a saved transcript and cut off what it held.
encoded=$(printf %s 'shopping list' | "$VESK_FM" base64-encode)
printf '%s\n' "$encoded"
printf '%s\n' "$encoded" | "$VESK_FM" base64-decode
printf '\n'

run split /data/media/0/DCIM
run split 'a,,b,' --separator ,
run encrypted "$notes/list.txt"
