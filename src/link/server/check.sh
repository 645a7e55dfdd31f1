# shellcheck shell=sh
# The check in front of the command reader: vni types
#   </dev/null sh -c '<this line>' sh '<the reader>' "CRC SIZE" "B0 B1 B2 B3 B4 B5 B6 B7"
# (or, for the copy the server keeps, "$(cat <its file>)" in place of the quoted reader)
# so that the server's sh runs it with $0 "sh" (the shell's complaints in the steps read
# "sh: ...", as a shell's do), $1 the reader's text (the steps and reader.sh, joined), $2
# its cksum and $3 the eight numbers of gzip's trailer over it, and evaluates the reader
# only when its text's sum by either tool is the one vni gave: only a reader that arrived
# whole ever runs. Otherwise it prints RS Q, so that vni need not wait for a greeting that
# cannot come. A byte changed in the reader or in a sum makes them differ. One changed in
# this line or in its quotes breaks it (the shell refuses it, or waits for the end of an
# open quote until the next try's Ctrl-C), or leaves it running the reader that arrived
# whole, or nothing. It prints nothing else, writes no file and runs nothing else, and it
# is joined like the other files (cmake/compact_sh.cmake).
#
# The sh reads nothing of the terminal: a line end that cuts the command short after "sh"
# (a byte there become a line end) or a "-c" become "-s" would otherwise leave an
# interactive sh in the server's session. The reader alone reads the terminal: it takes
# /dev/tty for its input first thing.
# shellcheck disable=SC2046,SC2005 # echo joins od's numbers, however it spaces them, by one blank
if [ "$(printf %s "$1" | cksum)" = "$2" ] ||
  [ "$(echo $(printf %s "$1" | gzip | tail -c8 | od -An -tu1))" = "$3" ]; then
  eval "$1"
else
  printf "\036Q\n"
fi
