#!/bin/sh
# Fails when the codes the public header defines (NODRA_E*) and the codes the library lists with
# their messages (session/nodra_lists.h) are not the same names with the same values.
#   check_error_list.sh SOURCE_DIR
set -eu
root=$1
defined=$(sed -n 's/^#define \(NODRA_E[A-Z]*\) (\(-[0-9]*\)).*/\1 \2/p' "$root/include/nodra/nodra.h" | sort)
listed=$(sed -n 's/^ *X(\(E[A-Z]*\), \(-[0-9]*\),.*/NODRA_\1 \2/p' "$root/session/nodra_lists.h" | sort)
if [ -z "$defined" ] || [ "$defined" != "$listed" ]; then
    echo "the header defines:"; echo "$defined"
    echo "the list holds:"; echo "$listed"
    exit 1
fi
echo "error list: $(echo "$listed" | wc -l) codes, as the header defines them"
