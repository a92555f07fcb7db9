#!/usr/bin/env bash
# qelhost and the embedded store: a store this user may only read is browsed, listed and
# retrieved from and stays unchanged; a publish that fills the disk fails, names the store file
# and SQLite's reason, and what it could not take off is removed by `queue clean` (on a really
# full disk both say that space must be freed first); a data
# message cut short fails its entry with a line that names it; one damaged under its row is
# named and left out while the others come back, and clean removes it; `queue define` takes a positive
# --max-length only; `queue list` without a manager lists every manager; a queue path with a
# trailing separator is refused; a store of the first layout keeps it (sqlite3 .schema) through
# retrievals, browses and lists, and gets this version's with its first publish.
set -uo pipefail
. "$(dirname "$0")/qelhost_queue_setup.sh" qstore store
printf 'kept\n' > "$work/kept.txt"
head -c $((8 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
head -c 100000 /dev/urandom > "$work/b.bin"

"$qelhost" queue define QA/P > /dev/null || fail "define QA/P"
"$qelhost" publish --to QUEUE --location mqseries://QA/P --text-file "$work/kept.txt" > /dev/null || fail "publish kept"

# Read only: another user may read the store and nothing else; it is browsed, listed and
# retrieved from, and no file of the store changes or appears.
chmod 755 "$work" && chmod -R a+rX,go-w "$QEL_QUEUE_STORE"
before=$(cd "$QEL_QUEUE_STORE" && ls -l --time-style=+%s.%N)
mkdir -m 777 "$work/ro"
as_other() { setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/nonexistent "$@"; }
as_other "$qelhost" queue browse QA/P > "$work/ro.browse" 2>&1 || fail "browse a read-only store: $(cat "$work/ro.browse")"
as_other "$qelhost" queue list > "$work/ro.list" 2>&1 || fail "list a read-only store: $(cat "$work/ro.list")"
as_other "$qelhost" retrieve --from FROM_QUEUE --location mqseries://QA/P --into "$work/ro/out" > "$work/ro.out" 2>&1 ||
  fail "retrieve from a read-only store: $(cat "$work/ro.out")"
cmp -s "$work/kept.txt" "$work/ro/out/kept.txt" || fail "the read-only retrieval differs"
[ "$(cd "$QEL_QUEUE_STORE" && ls -l --time-style=+%s.%N)" = "$before" ] || fail "a read changed the store's files"

# A full disk (a file size limit): the publish fails and names the store file and the cause.
"$qelhost" queue define QA/F > /dev/null || fail "define QA/F"
(trap '' XFSZ; ulimit -f 2048; exec "$qelhost" publish --to QUEUE --location mqseries://QA/F --file "$work/big.bin") \
  > "$work/full.out" 2>&1 && fail "a publish to a full disk succeeded"
grep -q "$QEL_QUEUE_STORE/QA.qdb" "$work/full.out" || fail "the failure does not name the store file: $(cat "$work/full.out")"
grep -q "putting a message" "$work/full.out" || fail "the failure does not say what failed: $(cat "$work/full.out")"
grep -q "qelhost queue clean QA/F" "$work/full.out" || fail "the failure does not name the way to remove what stays"
"$qelhost" queue clean QA/F > /dev/null || fail "clean QA/F"
[ "$("$qelhost" queue browse QA/F | grep -c .)" = 0 ] || fail "clean left messages of the failed publish"

# A disk that is really full: a small tmpfs in a user and mount namespace of its own (where the
# system allows one). The publish, and then queue clean, say that space must be freed first; once
# a filler file is gone, clean removes what the failed publish left.
if unshare -Urm true 2> /dev/null; then
  mkdir -p "$work/small"
  unshare -Urm env work="$work" qelhost="$qelhost" QEL_QUEUE_STORE="$work/small/store" sh -c '
    mount -t tmpfs -o size=4m tmpfs "$work/small" || exit 9
    head -c 2000000 /dev/zero > "$work/small/filler"
    "$qelhost" queue define QF/F > /dev/null || exit 8
    "$qelhost" publish --to QUEUE --location mqseries://QF/F --file "$work/big.bin" > "$work/nospace.out" 2>&1 && exit 7
    "$qelhost" queue clean QF/F > "$work/nospace.clean" 2>&1 && exit 6
    rm "$work/small/filler"
    "$qelhost" queue clean QF/F > "$work/nospace.cleaned" 2>&1 || exit 5
    "$qelhost" queue browse QF/F > "$work/nospace.left" || exit 4' 2> "$work/nospace.err"
  rc=$?
  [ "$rc" = 0 ] || fail "the full disk run ended with $rc: $(cat "$work/nospace.err" "$work/nospace.out" "$work/nospace.clean" 2> /dev/null)"
  grep -q "putting a message: database or disk is full (.*free space there first" "$work/nospace.out" ||
    fail "the publish to a full disk: $(cat "$work/nospace.out")"
  grep -q "qelhost queue clean QF/F\" removes them once this process has ended and there is room" "$work/nospace.out" ||
    fail "the publish to a full disk does not say clean needs room: $(cat "$work/nospace.out")"
  grep -q "cleaning the queue: database or disk is full (.*free space there first" "$work/nospace.clean" ||
    fail "clean on a full disk: $(cat "$work/nospace.clean")"
  [ "$(grep -c . "$work/nospace.left")" = 0 ] || fail "clean after space was freed left: $(cat "$work/nospace.left")"
else
  echo "NOTE: no user namespaces here; the full tmpfs case is not run"
fi

# A binary file's data message cut short: its entry fails, and the line names it cleanly.
"$qelhost" publish --to QUEUE --location mqseries://QA/C --file "$work/b.bin" > /dev/null 2>&1 &&
  fail "a publish to an undefined queue succeeded"
"$qelhost" queue define QA/C > /dev/null && "$qelhost" publish --to QUEUE --location mqseries://QA/C --file "$work/b.bin" \
  > /dev/null || fail "publish b.bin"
# (A row of a store older than checksums: none to give the cut away first.)
sqlite3 "$QEL_QUEUE_STORE/QA.qdb" "UPDATE messages SET body = substr(body, 1, 100), checksum = NULL WHERE queue = 'C'
  AND msgtype = 100109 AND hex(substr(correl, 17)) = '00000002'" || fail "cut a message"
"$qelhost" retrieve --from FROM_QUEUE --location mqseries://QA/C --into "$work/cut" > /dev/null 2> "$work/cut.err" &&
  fail "an entry with a message cut short came back"
grep -q "^qelhost retrieve: entry [0-9]*: Message 2 of the entry is 100 bytes long.*damaged\. (status 0x80149a33)$" \
  "$work/cut.err" || fail "the entry line: $(cat "$work/cut.err")"

# A data message damaged under its row (its checksum fails) between two whole packages: the
# retrieval names it and brings both others back (rc 0, a warning); clean removes exactly the
# damaged package's 7 messages, and the next retrieval has nothing to say.
"$qelhost" queue define QA/D > /dev/null || fail "define QA/D"
for p in "--text-file $work/kept.txt" "--option CORRELATIONID=bad --file $work/b.bin" "--text-file $work/kept.txt"; do
  "$qelhost" publish --to QUEUE --location mqseries://QA/D $p > /dev/null || fail "publish to QA/D: $p"
done
sqlite3 "$QEL_QUEUE_STORE/QA.qdb" "UPDATE messages SET body = substr(body, 1, 100) WHERE queue = 'D'
  AND msgtype = 100109 AND hex(substr(correl, 17)) = '00000002'" || fail "damage a message"
"$qelhost" retrieve --from FROM_QUEUE --location mqseries://QA/D --into "$work/dmg" > /dev/null 2> "$work/dmg.err" ||
  fail "a damaged package failed the retrieval of the others: $(cat "$work/dmg.err")"
grep -q "correlation id bad .* message 2 of the 4 of its entry 1 is damaged" "$work/dmg.err" ||
  fail "the damaged package is not named: $(cat "$work/dmg.err")"
cmp -s "$work/kept.txt" "$work/dmg/kept.txt" && cmp -s "$work/kept.txt" "$work/dmg/package-3/kept.txt" ||
  fail "the whole packages did not come back: $(ls -R "$work/dmg")"
"$qelhost" queue clean QA/D | grep -q "^7 messages" || fail "clean did not remove the damaged package's 7 messages"
"$qelhost" retrieve --from FROM_QUEUE --location mqseries://QA/D --into "$work/dmg2" > /dev/null 2> "$work/dmg2.err" &&
  [ ! -s "$work/dmg2.err" ] && [ -f "$work/dmg2/package-3/kept.txt" ] || fail "after clean: $(cat "$work/dmg2.err")"

# A store of the first layout (no writers, owners, checksums or bodies apart), as the builds of
# that time left it: a package published now, and the file taken back to that layout.
"$qelhost" queue define QO/P > /dev/null || fail "define QO/P"
"$qelhost" publish --to QUEUE --location mqseries://QO/P --text-file "$work/kept.txt" > /dev/null || fail "publish to QO/P"
sqlite3 "$QEL_QUEUE_STORE/QO.qdb" "DROP TRIGGER messages_body_gone; DROP INDEX messages_by_writer;
  DROP INDEX messages_by_txn; DROP INDEX messages_by_msgid; DROP TABLE bodies; DROP TABLE owners; DROP TABLE writers;
  ALTER TABLE messages DROP COLUMN body_id; ALTER TABLE messages DROP COLUMN checksum;
  ALTER TABLE messages DROP COLUMN writer; ALTER TABLE messages DROP COLUMN seal" ||
  fail "take QO.qdb back to the first layout"
older=$(sqlite3 "$QEL_QUEUE_STORE/QO.qdb" .schema)
for n in 1 2; do
  "$qelhost" retrieve --from FROM_QUEUE --location mqseries://QO/P --into "$work/old$n" > /dev/null 2>&1 &&
    cmp -s "$work/kept.txt" "$work/old$n/kept.txt" || fail "retrieval $n from the older store"
done
"$qelhost" queue browse QO/P > /dev/null && "$qelhost" queue list QO > /dev/null || fail "browse or list the older store"
[ "$(sqlite3 "$QEL_QUEUE_STORE/QO.qdb" .schema)" = "$older" ] || fail "reads changed the older store's layout"
"$qelhost" publish --to QUEUE --location mqseries://QO/P --option CORRELATIONID=after --file "$work/b.bin" > /dev/null ||
  fail "publish to the older store"
sqlite3 "$QEL_QUEUE_STORE/QO.qdb" "SELECT writer, checksum, body_id, seal FROM messages LIMIT 0" > /dev/null 2>&1 ||
  fail "the first publish did not bring the older store up to date"
[ "$(sqlite3 "$QEL_QUEUE_STORE/QO.qdb" "SELECT count(*) FROM sqlite_master WHERE name = 'messages_by_msgid'")" = 1 ] ||
  fail "the first publish did not index the older store's message ids"
"$qelhost" retrieve --from FROM_QUEUE --location mqseries://QO/P --option CORRELATIONID=after --into "$work/old3" \
  > /dev/null 2>&1 && cmp -s "$work/b.bin" "$work/old3/b.bin" || fail "the package published to the older store"
"$qelhost" retrieve --from FROM_QUEUE --location mqseries://QO/P --into "$work/old4" > /dev/null 2>&1 &&
  cmp -s "$work/kept.txt" "$work/old4/kept.txt" || fail "the older store's package after the publish"

# define takes a positive whole --max-length; list without a manager lists every manager; a
# path ending in a separator names no queue.
for bad in abc -5 0 12x; do
  "$qelhost" queue define QB/M --max-length "$bad" > /dev/null 2>&1 && fail "--max-length $bad was taken"
done
"$qelhost" queue define QB/M --max-length 1000 > /dev/null || fail "define QB/M"
"$qelhost" queue list > "$work/list" || fail "queue list"
for path in QA/C QA/F QA/P QB/M; do grep -q "^$path " "$work/list" || fail "queue list lacks $path: $(cat "$work/list")"; done
# (a mistake known before anything is sent: exit 2, naming the help page)
rc=0; "$qelhost" publish --to QUEUE --location mqseries://QA/P/ --text-file "$work/kept.txt" > "$work/slash.out" 2>&1 || rc=$?
[ "$rc" = 2 ] || fail "a queue path ending in / gave exit $rc"
grep -q "ends with the queue's name, not '/'" "$work/slash.out" && grep -q "see qelhost help publish" "$work/slash.out" ||
  fail "the trailing / refusal: $(cat "$work/slash.out")"

[ "$failures" = 0 ] && echo "all passed"
exit $((failures > 0))
