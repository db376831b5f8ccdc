#!/usr/bin/env bash
# Every manual page renders without a warning: man --warnings, groff -ww,
# and mandoc's lint (which also finds a macro given arguments it ignores,
# as ".PP text" drops its text, that groff does not warn of).
#   check-man-pages.sh PAGE...
set -euo pipefail
status=0
for page; do
    for check in man groff mandoc; do
        case $check in
        man) out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ;;
        groff) out=$(groff -ww -man -z "$page" 2>&1) ;;
        mandoc) out=$(mandoc -T lint -W warning "$page" 2>&1) || true ;;
        esac
        if [[ -n $out ]]; then
            echo "check-man-pages: $page: $check warns:" >&2
            printf '    %s\n' "${out//$'\n'/$'\n'    }" >&2
            status=1
        fi
    done
done
exit $status
