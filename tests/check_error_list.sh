#!/bin/sh
# Fails when the codes the public header defines (NODRA_E*) and the codes its NODRA_ERROR_LIST
# gives messages are not the same names, in the order of their values from -1 down.
#   check_error_list.sh SOURCE_DIR
set -eu
root=$1
header="$root/include/nodra/nodra.h"
defined=$(sed -n 's/^#define \(NODRA_E[A-Z]*\) (-\([0-9]*\)).*/\2 \1/p' "$header" | sort -n | cut -d' ' -f2)
listed=$(sed -n 's/^ *X(\(E[A-Z]*\), ".*/NODRA_\1/p' "$header")
if [ -z "$defined" ] || [ "$defined" != "$listed" ]; then
    echo "the header defines:"; echo "$defined"
    echo "the list holds:"; echo "$listed"
    exit 1
fi
echo "error list: $(echo "$listed" | wc -l) codes, as the header defines them"
