# shellcheck shell=sh
# The steps of the transfers: functions that vni defines in its command reader (reader.sh)
# once the reader is confirmed, with one checked command like any other, so that each
# transfer is one short command line. They run in the reader's own sh: no alias or
# function of the user's shell applies, and cs is the reader's sum. The build joins this
# file into one line as it does the reader (cmake/compact_sh.cmake), under the same rules.
# Their variables start with v and a letter, so that they keep off the reader's own names
# (x c p f b o s e g k).
#
# Tokens, each on a line of its own, RS being byte 30 (\036); SUM is cs's word.

# vf FILE MIN [x|-] [r]: a program out. Prints RS K SUM SIZE, then how the program follows:
#   RS P     and the file as it is, when packing does not pay (or MIN is 0);
#   RS Z     and the file gzip -9 packed in base64, when it has MIN bytes or more and the
#            packed form is the shorter on the line (base64's lines of 76 characters and LF
#            come as 78 bytes; the file's lines come with CR LF);
#   RS X     as Z with xz -9 (pb=0, see transfer/pack.h), when x is given and that is the
#            shorter. An xz that cannot compress (busybox's only decompresses) writes
#            nothing and is passed over;
#   RS z COUNT, RS x COUNT   with r: the packed bytes raw, exactly COUNT of them, with the
#            terminal's output processing off, so that no LF of them becomes CR LF.
# A file that cannot be read is refused with cat's words; one that is not a regular file
# (a FIFO, a device) is not opened at all, since a FIFO's read would wait for a writer
# for ever: it is refused with "Not a regular file". Status 1 for every refusal.
vf() {
  if [ ! -f "$1" ]; then
    if [ -e "$1" ] && [ ! -d "$1" ]; then
      echo "$1: Not a regular file" >&2
    else
      cat "$1" >/dev/null
    fi
    return 1
  fi
  vs=$(cs 2>/dev/null <"$1") || { cat "$1" >/dev/null; return 1; }
  vn=$(wc -c <"$1")
  # shellcheck disable=SC2086 # wc's count may come with blanks in front
  printf "\036K%s %s\n" "$vs" $vn
  if [ "$4" = r ]; then
    ve=cat vk=1 vj=1 vm=z vd=x
  else
    ve=base64 vk=78 vj=77 vm=Z vd=X
  fi
  vz=0
  if [ "$2" -gt 0 ] && [ "$vn" -ge "$2" ]; then
    vz=$(gzip -9 -c <"$1" | $ve | wc -c)
    if [ "$3" = x ]; then
      vx=$(xz --lzma2=preset=9,pb=0 -c <"$1" 2>/dev/null | $ve | wc -c)
      if [ "$vx" -gt 0 ] && [ "$vx" -lt "$vz" ]; then
        vz=$vx vm=$vd
      fi
    fi
  fi
  if [ "$vz" -gt 0 ] && [ $((vz*vk)) -lt $(((vn+$(wc -l <"$1"))*vj)) ]; then
    if [ $ve = cat ]; then
      # shellcheck disable=SC2086 # wc's count may come with blanks in front
      printf "\036%s %s\n" $vm $vz
      vg=$(stty -g)
      stty -opost
    else
      printf "\036%s\n" $vm
    fi
    if [ $vm = X ] || [ $vm = x ]; then
      xz --lzma2=preset=9,pb=0 -c <"$1"
    else
      gzip -9 -c <"$1"
    fi | $ve
    # shellcheck disable=SC2086 # stty -g's word, set above when the bytes went raw
    [ $ve = base64 ] || stty $vg
  else
    printf "\036P\n"
    cat "$1"
  fi
}

# vt FILE TEMP p|z|x: takes a sent program into TEMP, plain (p), gzip (z) or xz (x) in
# base64. Prints RS C on the standard error once TEMP is open and the reader (sed, which
# takes the mark off each line and ends at the line ": vni-end") is about to read, and
# RS F there when the decoding failed (status 1). A directory FILE is refused with its
# words, before anything is opened.
vt() {
  if [ -d "$1" ]; then
    echo "$1: Is a directory"
    return 1
  fi
  {
    printf "\036C\n" >&2
    if [ "$3" = z ]; then
      LC_ALL=C sed -n -e "/^: vni-end\$/q" -e "s/^#//p" | base64 -d | gunzip
    elif [ "$3" = x ]; then
      LC_ALL=C sed -n -e "/^: vni-end\$/q" -e "s/^#//p" | base64 -d | xz -dc
    else
      LC_ALL=C sed -n -e "/^: vni-end\$/q" -e "s/^#//p"
    fi || { printf "\036F\n" >&2; false; }
  } >|"$2"
}

# vc TEMP FILE SUM: puts TEMP in place of FILE when it holds SUM, and removes it otherwise
# or when the rename fails, so that nothing of the attempt stays beside FILE. Prints
# RS N and the sum of what FILE holds then.
vc() {
  if [ "$(cs 2>/dev/null <"$1")" = "$3" ]; then
    mv -f -- "$1" "$2" || rm -f -- "$1"
  else
    rm -f -- "$1"
  fi
  printf "\036N%s\n" "$(cs 2>/dev/null <"$2")"
}

# vl DIR: RS L, then the names in DIR (ls -1), when DIR can be entered.
vl() {
  (cd "$1" && printf "\036L\n" && ls -1)
}

# vr DIR NAME PATTERN: looks up NAME in DIR whatever its letter case. vrn becomes DIR's
# entry that PATTERN (NAME with each letter in both cases) matches, the first in the
# shell's order, else DIR/NAME. Prints RS M, the sum of vrn's name (as cs gives it) and
# the name, so that a name changed on its way back is never taken for the server's.
vr() {
  vrn=$1/$2
  IFS=
  # shellcheck disable=SC2231 # the pattern's words stay whole with IFS empty; it must glob
  for vrw in $1/$3; do
    # shellcheck disable=SC2254 # PATTERN is a pattern here too
    case ${vrw##*/} in $3) vrn=$vrw; break ;; esac
  done
  unset IFS
  printf "\036M%s %s\n" "$(printf %s "${vrn##*/}" | cs)" "${vrn##*/}"
}

# vo: the tools the transfers may use, one line each: its path (its name, for a builtin),
# or "no TOOL". One at a time: some shells answer "command -v" only for the first name.
vo() {
  for va in gzip gunzip base64 xz; do
    command -v $va || echo no $va
  done
}

# vp STATUS [KNOWN]: RS B STATUS and the sum (cs) of lsblk's output (its complaints too,
# which never come before the mark), then that output unless its sum is KNOWN, the one of
# the output vni holds; returns STATUS. A transfer's command ends with ";vp $? KNOWN", so
# that the probe of the stick that follows every transfer comes with the transfer's own
# reply, which keeps its status, and costs the line a few bytes while the stick stays as
# it was.
vp() {
  vu=$(lsblk 2>&1)
  vi=$(printf "%s\n" "$vu" | cs)
  printf "\036B%s %s\n" "$1" "$vi"
  [ "$vi" = "$2" ] || printf "%s\n" "$vu"
  return "$1"
}

# The eight-bit probe (link/eight_bit.h), both ways at once. It puts back the terminal's
# settings it found, whatever became of its read.
# vb N: with the terminal raw (no signals, no flow control, no line editing, no CR or LF
# translation either way, no echo, and a read that gives up after two seconds without a
# byte, kRawQuietSeconds), RS C: vni sends its N raw bytes now; then RS W and the 256 byte
# values raw, while those come in; then it reads the N bytes, and once the settings are
# back, prints a line end and RS Y and the sum of what it read.
vb() {
  vg=$(stty -g)
  stty raw -echo -iexten min 0 time 20
  printf "\036C\n\036W\n"
  for a in 0 1 2 3; do
    for b in 0 1 2 3 4 5 6 7; do
      for c in 0 1 2 3 4 5 6 7; do
        # shellcheck disable=SC2059 # the format is the byte's octal escape
        printf "\\$a$b$c"
      done
    done
  done
  vh=$(head -c "$1" | cs)
  # shellcheck disable=SC2086 # stty -g's word
  stty $vg
  printf "\n\036Y%s\n" "$vh"
}

# vw FILE TEMP z|x N: takes a sent program of N raw packed bytes (gzip or xz) into TEMP,
# with the terminal raw as for vb while it reads, and with vt's tokens: RS C once it reads,
# RS F when the decoding failed, a directory FILE refused. The bytes come in sections
# (vs), so that a stop ends the read between two of them at once.
vw() {
  if [ -d "$1" ]; then
    echo "$1: Is a directory"
    return 1
  fi
  vq=0
  {
    vg=$(stty -g)
    stty raw -echo -iexten min 0 time 20
    printf "\036C\n" >&2
    vs | if [ "$3" = x ]; then xz -dc; else gunzip; fi || {
      printf "\036F\n" >&2
      vq=1
    }
    # shellcheck disable=SC2086 # stty -g's word
    stty $vg
  } >|"$2" && return $vq
}

# vs: the sections of a raw send, from the terminal to the standard output: each a header
# of two bytes, its length high byte first, and that many bytes; a header of length 0 ends
# them (status 0). Any other end (the stop's header, 65535; a length over 65000; no header
# within the read's time-out, a section that came short) is status 1, and the stream is
# cut there: after a section cut short by the time-out, what comes next (vni's commands
# once it has given up) is never read as a header. head reads no more than it is asked
# for, so each section is read whole and nothing of the next; tee hands it on (fd 3) while
# wc counts it.
vs() {
  while :; do
    # shellcheck disable=SC2046 # od's two numbers become $1 and $2
    set -- $(head -c 2 | od -An -tu1)
    [ $# -eq 2 ] || return 1
    vy=$(($1 * 256 + $2))
    [ "$vy" -ne 0 ] || return 0
    [ "$vy" -le 65000 ] || return 1
    { vv=$(head -c "$vy" | tee /dev/fd/3 | wc -c); } 3>&1
    [ $((vv)) -eq "$vy" ] || return 1
  done
}
