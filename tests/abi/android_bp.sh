# Reads modules of an Android.bp in bpfmt's layout; sourced by the checks
# that hold it against the CMake build. Set `bp` to the file first.

# The text of the module named $1.
module_block() {
  awk -v name="$1" '
    /^[a-z_]+ *\{/ { block = "" }
    { block = block "\n" $0 }
    /^\}/ { if (block ~ "name: \"" name "\",") print block }' "$bp"
}

# The quoted entries of list property $2 of module $1, sorted, one a line.
module_list() {
  module_block "$1" | awk -v field="$2" '
    $0 ~ "^[[:space:]]*" field ": \\[.*\\]," { sub(/^[^[]*\[/, ""); sub(/\],$/, ""); print; next }
    $0 ~ "^[[:space:]]*" field ": \\[" { on = 1; next }
    on && /\]/ { on = 0 }
    on' | sed 's/",[[:space:]]*"/"\n"/g' | sed -n 's/^[[:space:]]*"\(.*\)",*[[:space:]]*$/\1/p' | sort
}

# The value of a one-line property of module $1, or of the defaults it names.
module_property() {
  local block value defaults
  block=$(module_block "$1")
  value=$(sed -n "s/^[[:space:]]*$2: \(.*\),\$/\1/p" <<<"$block")
  if [ -z "$value" ]; then
    defaults=$(sed -n 's/^[[:space:]]*defaults: \["\([^"]*\)"\],$/\1/p' <<<"$block")
    [ -z "$defaults" ] || value=$(module_property "$defaults" "$2")
  fi
  echo "$value"
}
