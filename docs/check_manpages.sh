#!/bin/sh
# For each manual page given: lexgrog finds its NAME line, and man at 80 columns prints no
# warning and no line wider than the page.
status=0
for page in "$@"; do
  if ! out=$(lexgrog "$page" 2>&1); then
    echo "$page: no NAME line for whatis and apropos: $out"; status=1
  fi
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page: man warns:"; echo "$warnings"; status=1
  fi
  width=$(MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | LC_ALL=C.UTF-8 wc -L)
  if [ "$width" -gt 80 ]; then
    echo "$page: lines $width columns wide, past 80"; status=1
  fi
done
[ $status -eq 0 ] && echo "$# pages: NAME lines found, no warnings, none past 80 columns"
exit $status
