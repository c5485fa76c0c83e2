# SPDX-License-Identifier: BSD-2-Clause
# vorlok-plot -o writes to what the user named. A regular file (or a new
# one) is replaced whole through a temporary file beside it, with the old
# file's permissions: a reader of the old file keeps it whole, a planted
# PATH.part link has no effect, and nothing is left behind, also when the
# disk is full (the old picture stays). A symbolic link is written through
# to its target, never replaced; a link to nothing, a directory and a block
# device are refused. A FIFO and a character device are written in place
# and stay what they are. Standard output: through a link to
# /proc/self/fd/1 (what /dev/stdout is) too; closed or full, a message and
# status 1.
# No system path is ever named, so that even a tool that replaces what it
# should not can do no harm: device nodes of our own, a block device only
# on a nodev file system (no open reaches a driver), /dev/stdout's link
# made anew here.
. "$(dirname "$0")/lib.sh"
need file file
need unshare util-linux
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null || skip "no matplotlib (Debian package python3-matplotlib)"
d=$scratch/out
mkdir "$d" "$scratch/other"
# A small picture of a short log: each run takes a fraction of a second.
log=$scratch/short.log
head -n 20 "$VLK_SRC/tests/admin/fixtures/live.log" >"$log"

# Each case is a run of its own, all at once in the background; checked
# when they have ended.
runs=()
start() {     # name, expected status, output (none: ""), then more arguments
    start_with file "$@"
}
start_with() {   # standard output (file, pipe, closed, full), then as start
    local how=$1 name=$2 want=$3 out=()
    [ -z "$4" ] || out=(-o "$4")
    shift 4
    runs+=("$name:$want")
    { case $how in
      closed) exec >&- ;;
      full) exec >/dev/full ;;
      *) exec >"$scratch/stdout.$name" ;;
      esac
      status=0
      if [ "$how" = pipe ]; then
          timeout 60 /usr/bin/python3 "$plot" --size 300x300 "$@" "${out[@]}" "$log" \
              2>"$scratch/err.$name" | cat
          status=${PIPESTATUS[0]}
      else
          timeout 60 /usr/bin/python3 "$plot" --size 300x300 "$@" "${out[@]}" "$log" \
              2>"$scratch/err.$name" || status=$?
      fi
      echo $status >"$scratch/status.$name"; } &
}
finish() {
    wait
    local r
    for r in "${runs[@]}"; do
        [ "$(cat "$scratch/status.${r%:*}")" = "${r#*:}" ] ||
            fail "${r%:*}: status $(cat "$scratch/status.${r%:*}"), not ${r#*:}: $(cat "$scratch/err.${r%:*}")"
        ! grep -q Traceback "$scratch/err.${r%:*}" || fail "${r%:*}: a traceback: $(cat "$scratch/err.${r%:*}")"
    done
    runs=()
}
said() { grep -qF -- "$2" "$scratch/err.$1" || fail "$1: the message lacks '$2': $(cat "$scratch/err.$1")"; }
is_png() { file -b "$1" | grep -q '^PNG image data, 300 x 300' || fail "$1 is not the picture: $(file -b "$1")"; }
only() {      # folder, then the names it must hold, no temporary file among them
    local got
    got=$(cd "$1" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ')
    [ "$got" = "$(printf '%s\n' "${@:2}" | sort | tr '\n' ' ')" ] || fail "$1 holds: $got"
}

# A new file gets the mode that the umask leaves. An old picture is replaced
# whole, its mode kept; a second name of the old file (as a reader that has
# it open) still has the old picture; the planted PATH.part link leads
# nowhere the tool goes.
printf 'old picture\n' >"$d/old.png"
chmod 604 "$d/old.png"
ln "$d/old.png" "$d/reader.png"
printf 'victim\n' >"$scratch/victim"
ln -s "$scratch/victim" "$d/old.png.part"
(umask 027 && start new 0 "$d/new.png")
start old 0 "$d/old.png"
# Links to a picture in another folder, one and two deep: the target is
# replaced (the temporary file in its folder), the links stay. A link to
# nothing is not written through (that could make a file anywhere).
printf 'old\n' >"$scratch/other/target.png"
chmod 600 "$scratch/other/target.png"
ln -s ../other/target.png "$d/link.png"
ln -s link.png "$d/link2.png"
ln -s "$scratch/nowhere.png" "$d/dangling.png"
start link 0 "$d/link.png"
start link2 0 "$d/link2.png"
start dangling 1 "$d/dangling.png"
# A FIFO: written in place for its reader.
mkfifo "$d/fifo"
timeout 60 cat "$d/fifo" >"$scratch/from-fifo" &
start fifo 0 "$d/fifo"
# Character devices of our own (the numbers of /dev/null and /dev/zero,
# whose writes are thrown away), directly and through a link; a folder,
# refused.
mknod "$d/null" c 1 3 && mknod "$d/zero" c 1 5 || skip "cannot make device nodes (run as root)"
ln -s zero "$d/zero-link"
mkdir "$d/folder"
start null 0 "$d/null"
start zero-link 0 "$d/zero-link"
start folder 1 "$d/folder"
# Standard output through a link to /proc/self/fd/1: a pipe is written in
# place, a file (which has a name) replaced; closed or full, a message;
# closed, while the picture goes to a file, no matter.
ln -s /proc/self/fd/1 "$d/stdout"
start_with pipe stdout-pipe 0 "$d/stdout"
start_with file stdout-file 0 "$d/stdout"
start_with closed closed 1 -
start_with closed quiet 0 "$d/quiet.png"
start_with full full 1 -
start_with closed closed-data 1 "" --data
start_with full full-data 1 "" --data
finish

is_png "$d/new.png"
[ "$(stat -c %a "$d/new.png")" = 640 ] || fail "new.png has mode $(stat -c %a "$d/new.png"), not 640"
is_png "$d/old.png"
[ "$(stat -c %a "$d/old.png")" = 604 ] || fail "old.png lost its mode: $(stat -c %a "$d/old.png")"
[ "$(cat "$d/reader.png")" = "old picture" ] || fail "the old picture was overwritten in place"
[ "$(cat "$scratch/victim")" = victim ] || fail "the planted old.png.part link was written through"
[ "$(readlink "$d/old.png.part")" = "$scratch/victim" ] || fail "the planted link was replaced"
[ -L "$d/link.png" ] && [ -L "$d/link2.png" ] || fail "a link was replaced"
[ "$(readlink "$d/link.png")" = ../other/target.png ] || fail "link.png points elsewhere"
is_png "$scratch/other/target.png"
[ "$(stat -c %a "$scratch/other/target.png")" = 600 ] || fail "the target lost its mode"
only "$scratch/other" target.png
said dangling "dangling.png: a symbolic link to nothing"
[ -L "$d/dangling.png" ] && [ ! -e "$scratch/nowhere.png" ] || fail "the dangling link was followed or replaced"
[ -p "$d/fifo" ] || fail "the FIFO was replaced"
is_png "$scratch/from-fifo"
[ -c "$d/null" ] && [ -c "$d/zero" ] && [ -L "$d/zero-link" ] || fail "a device node was replaced"
said folder "folder: Is a directory"
[ -d "$d/folder" ] && [ -z "$(ls -A "$d/folder")" ] || fail "the folder was changed"
is_png "$scratch/stdout.stdout-pipe"
is_png "$scratch/stdout.stdout-file"
[ "$(readlink "$d/stdout")" = /proc/self/fd/1 ] || fail "the link to standard output was replaced"
said closed "standard output: Bad file descriptor"
said full "standard output: No space left on device"
said closed-data "standard output: Bad file descriptor"
said full-data "standard output: No space left on device"
is_png "$d/quiet.png"
only "$d" new.png old.png old.png.part reader.png link.png link2.png dangling.png fifo null zero \
    zero-link folder stdout quiet.png

# A small nodev file system of our own, in a mount namespace of our own: a
# full disk gives status 1, leaves the old picture whole and no temporary
# file; a block device node there, which nothing can open, is refused.
mkdir "$scratch/small"
printf 'old picture\n' >"$scratch/old"
unshare -m --propagation private /bin/sh -c '
    mount -t tmpfs -o size=16k,nodev tmpfs "$1" && cp "$2" "$1/full.png" &&
    head -c 12k /dev/zero >"$1/filler" && mknod "$1/block" b 7 0 || exit 1
    timeout 60 /usr/bin/python3 "$3" --size 300x300 -o "$1/full.png" "$4" 2>"$5"
    echo $? >"$6"
    cmp -s "$2" "$1/full.png" && echo whole >>"$6"
    timeout 60 /usr/bin/python3 "$3" --size 300x300 -o "$1/block" "$4" 2>>"$5"
    echo $? >>"$6"
    [ -b "$1/block" ] && echo block >>"$6"
    ls -A "$1" >>"$6"' - "$scratch/small" "$scratch/old" "$plot" "$log" "$scratch/err" "$scratch/small.out" ||
    fail "no private nodev file system: $(cat "$scratch/err" 2>/dev/null)"
[ "$(tr '\n' ' ' <"$scratch/small.out")" = "1 whole 1 block block filler full.png " ] ||
    fail "nodev file system: $(tr '\n' ' ' <"$scratch/small.out"): $(cat "$scratch/err")"
grep -qF "full.png: No space left on device" "$scratch/err" || fail "full disk: $(cat "$scratch/err")"
grep -qF "block: a block device" "$scratch/err" || fail "block device: $(cat "$scratch/err")"
echo "pictures written to what was named"
