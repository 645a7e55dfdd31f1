# shellcheck shell=sh
# The command reader that vni starts in the server's shell (link/guard.h): POSIX sh, run
# alike by bash, dash and busybox ash, nothing installed on the server. The build joins
# this file into the one line that vni types (cmake/compact_sh.cmake): full-line comments
# and indentation go, each line end becomes ";" or a blank. So: no single quote anywhere
# (the text is one quoted word of "sh -c"), no comment after code on a line, one case
# pattern and its commands on one line.
#
# What it prints, each token on a line of its own, RS being byte 30 (\036):
#   RS G KIND         once, when it has started; KIND is the sum it checks lines with,
#                     c (cksum) or g (gzip's trailer), see cs below
#   RS R              for a line whose check does not match: nothing of it ran
#   RS D FRAME        for a line whose number is the one that just ran: not run again
#   RS S FRAME .      before the body of a line runs, then what the body prints,
#   RS E FRAME:STATUS:CHECK   after it, CHECK being (FRAME*31+STATUS*7+13)%997
#
# A command line is "#" CHECK " " FRAME " " BODY. It runs only when CHECK is the sum (cs)
# of "FRAME BODY" and its line end. "0 exit" ends the reader whatever its check, so that
# vni can always end a reader, even one whose sums have gone wrong on this server; every
# other number comes from vni's count, which starts at 1.

# The terminal is the input, whatever the check in front of it had (/dev/null, so that
# nothing else reads the terminal). Without one the reader ends here.
exec </dev/tty

# cs: the sum of its standard input, as one word. cksum's CRC and size (CRC.SIZE) where
# cksum gives the POSIX sum; without one (some busybox builds have none) the eight bytes
# of gzip's trailer, its CRC-32 and size (b0.b1.b2.b3.b4.b5.b6.b7).
if [ "$(echo | cksum 2>/dev/null)" = "3515105045 1" ]; then
  k=c
  cs() {
    # shellcheck disable=SC2046 # cksum's two words become $1 and $2
    set -- $(cksum)
    echo "$1.$2"
  }
else
  k=g
  cs() {
    # shellcheck disable=SC2046 # the trailer's eight numbers become $1 to $8
    set -- $(gzip -c | tail -c8 | od -An -tu1)
    IFS=.
    echo "$*"
    unset IFS
  }
fi

# The terminal as it was comes back when the reader ends. While it runs the echo stays
# off and flow control is off, so that a stray Ctrl-S cannot stop the server's output.
g=$(stty -g)
stty -echo -ixon
# shellcheck disable=SC2064 # the settings of now are the ones to restore
trap "stty $g" EXIT
# Quit and suspend are ignored by the reader and what it runs. An interrupt stops the
# command that runs and never the reader: the trap is a function call, and the reader
# passes over what an interrupt left of the read.
trap : INT
trap "" QUIT TSTP
o=
e=0
printf "\036G%s\n" $k
while :; do
  if IFS= read -r x; then
    e=0
  elif [ -z "$x" ]; then
    # An end of input is passed over; after nine in a row the reader rests a second
    # between reads, so that a line that only ever ends cannot make it spin.
    e=$((e+1))
    [ $e -lt 9 ] || sleep 1
    continue
  fi
  x=${x#?}
  c=${x%% *}
  p=${x#* }
  [ "$p" = "0 exit" ] && exit
  if [ "$(printf "%s\n" "$p" | cs)" != "$c" ]; then
    printf "\036R\n"
    continue
  fi
  f=${p%% *}
  b=${p#* }
  if [ "$f" = "$o" ]; then
    printf "\036D%s\n" "$f"
    continue
  fi
  o=$f
  printf "\036S%s.\n" "$f"
  eval "$b"
  s=$?
  printf "\036E%s:%s:%s\n" "$f" $s $(((f*31+s*7+13)%997))
done
