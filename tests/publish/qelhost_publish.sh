#!/usr/bin/env bash
# qelhost publish with several destinations: each --to with its own options, the archive mode
# flag, and options refused before anything is written.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QEL_BUILD_DIR:-$root/build}
export QEL_MODULE_PATH=${QEL_MODULE_PATH:-$build/modules}
qelhost=$build/host/qelhost
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-pubdest.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
printf 'alpha\nbeta\n' > "$work/a.txt"
mkdir -p "$work/one" "$work/two"

# Two archive destinations, each with its own path; a common name before them, which the
# second's own name overrides.
"$qelhost" publish --option ARCHIVE_NAME=first \
  --to ARCHIVE --option "ARCHIVE_PATH=$work/one" \
  --to ARCHIVE --option "ARCHIVE_PATH=$work/two" --option ARCHIVE_NAME=second \
  --description "two places" --text-file "$work/a.txt" > "$work/out.txt" || fail "two destinations: exit $?"
for f in "$work/one/first.qpk" "$work/two/second.qpk"; do
  unzip -tq "$f" > /dev/null || fail "$f is not a clean archive"
done
grep -qx "written: ARCHIVE $work/two/second.qpk" "$work/out.txt" || fail "no report of the second archive"

# An option the transport does not take, on the second destination: refused before the first
# is written, as a command line mistake.
"$qelhost" publish --to ARCHIVE --option "ARCHIVE_PATH=$work/one" --option ARCHIVE_NAME=third \
  --to ARCHIVE --option "ARCHIVE_PATH=$work/two" --option NO_SUCH_OPTION=1 \
  --text-file "$work/a.txt" 2> "$work/err.txt"
[ $? -eq 2 ] || fail "bad option: exit status"
[ -e "$work/one/third.qpk" ] && fail "bad option: the first destination was written"
grep -q "destination 2 (--to ARCHIVE): the option NO_SUCH_OPTION is not one that ARCHIVE takes" "$work/err.txt" ||
  fail "bad option: not named in the message"

# A value the transport refuses as it takes its options stops the other transport too: one
# line each.
"$qelhost" publish --to ARCHIVE --option "ARCHIVE_PATH=$work/one" --option ARCHIVE_NAME=fourth \
  --to SHAREPOINT --option SITE_URL=http://127.0.0.1:9/site --option LIST_NAME=a:b --option COLLECTION_FOLDER=f \
  --text-file "$work/a.txt" 2> "$work/err3.txt"
[ $? -eq 1 ] || fail "mixed transports: exit status"
[ -e "$work/one/fourth.qpk" ] && fail "mixed transports: the archive was written"
grep -q "not tried: ARCHIVE $work/one/fourth: nothing was sent, because destination 2 (--to SHAREPOINT) was refused" \
  "$work/err3.txt" || fail "mixed transports: the archive destination is not named"
grep -q "failed: SHAREPOINT http://127.0.0.1:9/site/a:b/f: .*(status 0x801499b6)" "$work/err3.txt" ||
  fail "mixed transports: the SharePoint destination's failure is not named"

# Archive mode of the archive transport without a path: a temporary archive, reported.
"$qelhost" publish --archive-mode --to ARCHIVE --option ARCHIVE_NAME=temp --text-file "$work/a.txt" \
  > "$work/out2.txt" || fail "archive mode: exit $?"
grep -q "written: ARCHIVE a temporary archive temp.qpk" "$work/out2.txt" || fail "archive mode: not reported"

# Misplaced flags are usage errors.
"$qelhost" publish --location http://h/x --to WEBDAV --text-file "$work/a.txt" 2> /dev/null
[ $? -eq 2 ] || fail "--location before --to: exit status"
"$qelhost" publish --to NOWHERE --text-file "$work/a.txt" 2> /dev/null
[ $? -eq 2 ] || fail "unknown transport: exit status"

[ $failures -eq 0 ] && echo "all passed"
exit $failures
