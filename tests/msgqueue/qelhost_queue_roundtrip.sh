#!/usr/bin/env bash
# A package published to a queue and retrieved from it with qelhost equals the same package
# published to an archive and retrieved from there; usage: qelhost_queue_roundtrip.sh store|broker
set -uo pipefail
. "$(dirname "$0")/qelhost_queue_setup.sh" qround "${1:-store}"
queue=QM$$/RT$RANDOM
url=mqseries://$queue

printf 'alpha\nbeta\n\ngamma with a longer line\n' > "$work/a.txt"
head -c 100000 /dev/urandom > "$work/b.bin"
: > "$work/empty.bin"
/usr/bin/python3 -c "print('x' * 20000); print('y' * 30000); print('z')" > "$work/long.txt"
printf 'name,age\nann,31\nbob,42\n' > "$work/people.csv"
"$build/tests/getcalls/sample_library" create "$work/lib" || fail "sample library"
printf '<p>body</p>\n' > "$work/body.html"
printf 'one\ntwo\n' > "$work/viewer.txt"
entries=(--library "SAMPLE=$work/lib" --dataset SAMPLE.MEASURES --dataset-csv SAMPLE.MEASURES --catalog SAMPLE.FORMATS
         --mddb SAMPLE.CUBE --dmdb SAMPLE.DMART --fdb SAMPLE.FRAMES --html "$work/body.html" --text-viewer "$work/viewer.txt"
         --text-file "$work/a.txt" --file "$work/b.bin" --file "$work/empty.bin" --text-file "$work/long.txt"
         --reference URL=http://example.invalid/x --reference TEXT="$(head -c 65000 /dev/zero | tr '\0' r)"
         --nested inner --text-file "$work/a.txt" --file "$work/b.bin" --end-nested)

"$qelhost" queue define "$queue" > /dev/null || fail "define $queue"
mkdir -p "$work/arc"
"$qelhost" publish --to ARCHIVE --option "ARCHIVE_PATH=$work/arc" --option ARCHIVE_NAME=pkg \
  --description "round trip" "${entries[@]}" > /dev/null || fail "publish to the archive: exit $?"
"$qelhost" publish --to QUEUE --location "$url" --description "round trip" "${entries[@]}" > /dev/null \
  || fail "publish to $url: exit $?"

"$qelhost" retrieve --from FROM_ARCHIVE --location "$work/arc/pkg.qpk" --into "$work/from-archive" > "$work/a.out" 2>/dev/null \
  || fail "retrieve from the archive: exit $?"
"$qelhost" retrieve --from FROM_QUEUE --location "$url" --into "$work/from-queue" > "$work/q.out" 2> "$work/q.err" \
  || { fail "retrieve from $url: exit $?"; cat "$work/q.err"; }
# Messages name where the entries are, never the staging folder they were written to first.
grep -q "from-queue/html-" "$work/q.err" || fail "no message names the HTML set's folder"
grep -q "partial-" "$work/q.err" && fail "a message names the staging folder"

cmp "$work/a.txt" "$work/from-queue/a.txt" || fail "text file differs"
cmp "$work/b.bin" "$work/from-queue/b.bin" || fail "binary file differs"
cmp "$work/long.txt" "$work/from-queue/long.txt" || fail "long-line file differs"
# The nested package's folder is named by its stored name in an archive; a queue keeps no name.
nested=$(cd "$work/from-queue" && ls -d entry-* 2>/dev/null | head -1)
[ -n "$nested" ] && mv "$work/from-queue/$nested" "$work/from-queue/inner"
diff -r "$work/from-archive" "$work/from-queue" || fail "the two retrievals differ"

# The queue still holds the package: a second retrieval gives the same.
"$qelhost" retrieve --from FROM_QUEUE --location "$url" --into "$work/again" > /dev/null 2>&1 \
  || fail "second retrieval: exit $?"
cmp "$work/b.bin" "$work/again/b.bin" || fail "second retrieval differs"

# Archive mode: the package travels as one archive; zipget answers for its entries through msgget.
aqueue=QM$$/AR$RANDOM
"$qelhost" queue define "$aqueue" > /dev/null || fail "define $aqueue"
"$qelhost" publish --archive-mode --to QUEUE --location "mqseries://$aqueue" --description "round trip" "${entries[@]}" \
  > /dev/null || fail "archive-mode publish: exit $?"
"$qelhost" retrieve --from FROM_QUEUE --location "mqseries://$aqueue" --into "$work/from-archive-queue" > /dev/null \
  2> "$work/aq.err" || { fail "archive-mode retrieve: exit $?"; cat "$work/aq.err"; }
diff -r "$work/from-archive" "$work/from-archive-queue" || fail "archive-mode retrieval differs"

# A correlation id's trailing blanks carry no meaning, on either side.
cqueue=QM$$/CO$RANDOM
"$qelhost" queue define "$cqueue" > /dev/null || fail "define $cqueue"
"$qelhost" publish --to QUEUE --location "mqseries://$cqueue" --option "CORRELATIONID=tag  " --text-file "$work/a.txt" \
  > /dev/null || fail "publish with a correlation id: exit $?"
for c in "tag" "tag  "; do
  rm -rf "$work/corr"
  "$qelhost" retrieve --from FROM_QUEUE --location "mqseries://$cqueue" --option "CORRELATIONID=$c" --into "$work/corr" \
    > /dev/null 2>&1 || fail "retrieve by the correlation id '$c': exit $?"
  cmp -s "$work/a.txt" "$work/corr/a.txt" || fail "the package selected by '$c' differs"
done

[ $failures -eq 0 ] && echo "all passed"
exit $failures
