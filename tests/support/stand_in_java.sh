#!/bin/sh
# Stands in for the application's Java runtime (bin/java) in tests.
#
# TALVIO_STAND_IN_RECORD  file that receives, each followed by a NUL byte: the process id,
#                         the working directory, the value of TALVIO_STAND_IN_MARK, "pipe"
#                         when standard output is a pipe (else "other"), then every
#                         argument. Written whole, then renamed into place.
# TALVIO_STAND_IN_OUTPUT  N: reads standard input to its end, then writes N lines
#                         "out K" to standard output, N lines "err K" to standard error,
#                         then N more "out K" lines. Each block is larger than a pipe holds
#                         when N is large, so a reader that drains one stream at a time
#                         stalls. Bounded by `timeout` so that a stalled run ends.
# TALVIO_STAND_IN_LINGER  with TALVIO_STAND_IN_OUTPUT: file created once the output is
#                         written; the stand-in then stays until it is stopped (at most 60 s).
# TALVIO_STAND_IN_FDS     file that receives the numbers of the descriptors the stand-in was
#                         started with, one a line.
set -eu

if [ -n "${TALVIO_STAND_IN_FDS:-}" ]; then
  # ls inherits every descriptor of this shell that is not close-on-exec; the one it opens to
  # read the directory points at that directory and is left out.
  LC_ALL=C ls -l /proc/self/fd |
    awk '$(NF - 1) == "->" && $NF !~ "^/proc/[0-9]+/fd$" { print $(NF - 2) }' |
    sort -n > "$TALVIO_STAND_IN_FDS.part"
  mv "$TALVIO_STAND_IN_FDS.part" "$TALVIO_STAND_IN_FDS"
fi

if [ -n "${TALVIO_STAND_IN_RECORD:-}" ]; then
  if [ -p /dev/stdout ]; then out_kind=pipe; else out_kind=other; fi
  printf '%s\0' "$$" "$(pwd -P)" "${TALVIO_STAND_IN_MARK-}" "$out_kind" "$@" \
    > "$TALVIO_STAND_IN_RECORD.part"
  mv "$TALVIO_STAND_IN_RECORD.part" "$TALVIO_STAND_IN_RECORD"
fi

if [ -n "${TALVIO_STAND_IN_OUTPUT:-}" ]; then
  exec timeout 60 sh -c '
    n=$1
    cat > /dev/null
    seq -f "out %g" 1 "$n"
    seq -f "err %g" 1 "$n" >&2
    seq -f "out %g" $((n + 1)) $((2 * n))
    if [ -n "${TALVIO_STAND_IN_LINGER:-}" ]; then
      : > "$TALVIO_STAND_IN_LINGER"
      sleep 60
    fi
  ' stand-in "$TALVIO_STAND_IN_OUTPUT"
fi
