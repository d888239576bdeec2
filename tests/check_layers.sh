#!/bin/sh
# Fails when a file of one layer includes a header of a layer above it. The layers, lowest first:
# protocol/ (frames), transport/ (the endpoint and its operating-system layer), include/ (the
# public headers, included as <nodra/...>), session/ (the session, the exported handle and the C
# interface).
# An include is looked up beside the including file first, then from the top of the tree and from
# include/, as the compiler looks it up; headers of neither (the system's) belong to no layer.
#   check_layers.sh SOURCE_DIR
set -eu
root=$(cd "$1" && pwd -P)
layers="protocol transport include session"

rank_of() {
    rank=0
    for layer in $layers; do
        [ "$layer" = "$1" ] && { echo "$rank"; return; }
        rank=$((rank + 1))
    done
    echo -1
}

# The layer a header named in an include of `file` belongs to, or nothing.
layer_of_header() {
    file=$1
    header=$2
    for base in "$(dirname "$file")" "$root" "$root/include"; do
        if [ -f "$base/$header" ]; then
            path="$(cd "$(dirname "$base/$header")" && pwd -P)/"
            case $path in "$root"/*) ;; *) return ;; esac
            relative=${path#"$root"/}
            echo "${relative%%/*}"
            return
        fi
    done
}

violations=0
report=$(mktemp)
trap 'rm -f "$report"' EXIT
for layer in $layers; do
    [ -d "$root/$layer" ] || continue
    own=$(rank_of "$layer")
    find "$root/$layer" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) |
        sort | while read -r file; do
        sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]\([^">]*\)[">].*/\1/p' "$file" |
            while read -r header; do
                used=$(layer_of_header "$file" "$header")
                [ -n "$used" ] || continue
                if [ "$(rank_of "$used")" -gt "$own" ]; then
                    echo "${file#"$root"/} includes $header, of $used/, a layer above $layer/"
                fi
            done
    done
done >"$report"
violations=$(wc -l <"$report")
if [ "$violations" -ne 0 ]; then
    cat "$report"
    echo "layering: $violations include(s) reach a layer above"
    exit 1
fi
echo "layering: every include stays in its layer or below"
