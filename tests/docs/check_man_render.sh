#!/bin/sh
# Every page in PAGE_DIR (<name>.<section>.scd) has been rendered into RENDERED_DIR
# (man<section>/<name>.<section>) and renders without a warning from groff or man.
#   check_man_render.sh PAGE_DIR RENDERED_DIR
set -u
pages=$1
rendered=$2
for tool in groff man; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "$tool not found; install it: apt-get install groff-base man-db" >&2; exit 1; }
done
faults=0
count=0
fault() { echo "$1"; faults=$((faults + 1)); }
for source in "$pages"/*.scd; do
    file=${source##*/}
    stem=${file%.scd}
    page=$rendered/man${stem##*.}/$stem
    count=$((count + 1))
    if [ ! -s "$page" ]; then
        fault "$file: not rendered to $page (is scdoc installed? apt-get install scdoc)"
        continue
    fi
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fault "$file: groff: $warnings"
    text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l --warnings "$page" 2>&1 >/dev/null)
    [ -z "$text" ] || fault "$file: man: $text"
    MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | grep -q '^SYNOPSIS' ||
        fault "$file: man shows no SYNOPSIS"
done
[ "$count" -gt 0 ] || fault "no pages in $pages"
echo "$count pages: $faults faults"
[ "$faults" -eq 0 ]
