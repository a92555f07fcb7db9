#!/usr/bin/env bash
# A package with a catalog published to a queue and retrieved from it with qelhost equals the same
# package through an archive; usage: qelhost_queue_catalog.sh store|broker
set -uo pipefail
. "$(dirname "$0")/qelhost_queue_setup.sh" qcat "${1:-store}"
queue=QM$$/CAT$RANDOM
url=mqseries://$queue

"$build/tests/getcalls/sample_library" create "$work/lib" || fail "sample library"
printf 'notes\n' > "$work/notes.txt"
entries=(--library "SAMPLE=$work/lib" --catalog SAMPLE.FORMATS --text-file "$work/notes.txt")

"$qelhost" queue define "$queue" > /dev/null || fail "define $queue"
mkdir -p "$work/arc"
"$qelhost" publish --to ARCHIVE --option "ARCHIVE_PATH=$work/arc" --option ARCHIVE_NAME=pkg "${entries[@]}" \
  > /dev/null || fail "publish to the archive: exit $?"
"$qelhost" publish --to QUEUE --location "$url" "${entries[@]}" > /dev/null || fail "publish to $url: exit $?"
"$qelhost" retrieve --from FROM_ARCHIVE --location "$work/arc/pkg.qpk" --into "$work/from-archive" > /dev/null \
  2>&1 || fail "retrieve from the archive: exit $?"
"$qelhost" retrieve --from FROM_QUEUE --location "$url" --into "$work/from-queue" > "$work/q.out" 2> "$work/q.err" \
  || { fail "retrieve from $url: exit $?"; cat "$work/q.out" "$work/q.err"; }
[ -f "$work/from-queue/library/formats.qcat" ] || fail "no catalog came back"
diff -r "$work/from-archive" "$work/from-queue" || fail "the two retrievals differ"

# A catalog that is not there fails the publish, and nothing of it is retrieved.
bad=QM$$/BAD$RANDOM
"$qelhost" queue define "$bad" --transactional > /dev/null || fail "define $bad"
if "$qelhost" publish --to QUEUE --location "mqseries://$bad" --library "SAMPLE=$work/lib" --catalog SAMPLE.NOSUCH \
  > "$work/bad.out" 2>&1; then
  fail "a missing catalog published"
fi
"$qelhost" queue browse "$bad" > "$work/bad.browse" 2>&1
grep -q "100115" "$work/bad.browse" && fail "the failed publish left catalog messages"

[ $failures -eq 0 ] && echo "all passed"
exit $failures
