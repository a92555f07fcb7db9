#!/usr/bin/env bash
# The main job: publish a sample package with every entry kind into a package archive, retrieve
# it into a folder with the call routines, show what came back and check it against the sources.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QEL_BUILD_DIR:-$root/build}
export QEL_MODULE_PATH=${QEL_MODULE_PATH:-$build/modules}
qelhost=$build/host/qelhost
library_tool=$build/tests/getcalls/sample_library
samples=$root/samples
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-roundtrip.XXXXXX")
trap 'rm -rf "$work"' EXIT

library_entries=()
if [ -x "$library_tool" ]; then
  "$library_tool" create "$work/samplelib"
  library_entries=(--library "SAMPLE=$work/samplelib"
                   --dataset SAMPLE.MEASURES --mddb SAMPLE.CUBE --dmdb SAMPLE.DMART
                   --fdb SAMPLE.FRAMES --catalog SAMPLE.FORMATS)
fi

echo "== publish the sample package to $work/archive/sample.qpk"
mkdir -p "$work/archive"
"$qelhost" publish --to ARCHIVE --option "ARCHIVE_PATH=$work/archive" --option ARCHIVE_NAME=sample \
  --description "Sample package with every entry kind" --abstract "Round trip of the README" \
  --properties "owner=demo topic=samples" \
  --text-file "$samples/notes.txt" --entry-description "A text file" \
  --file "$samples/logo.bin" --entry-description "A binary file" \
  --csv "$samples/class.csv" --entry-description "A CSV file loaded as a data set" \
  "${library_entries[@]}" \
  --reference URL=https://example.org/reports/sample --entry-description "A reference" \
  --html "$samples/page.html" --encoding utf-8 --html-frame "$samples/frame.html" \
  --viewer "$samples/viewer.html" \
  --text-viewer "$samples/viewer.txt" \
  --nested inner --text-file "$samples/inner.txt" --end-nested

archive=$(ls "$work"/archive/*.qpk | head -n 1)
echo
echo "== retrieve $archive into $work/out"
"$qelhost" retrieve --from FROM_ARCHIVE --location "$archive" --into "$work/out"

echo
echo "== what came back"
(cd "$work/out" && find . -type f | sort | sed 's/^\.\//  /')

echo
echo "== check"
failures=0
same() {   # same SOURCE RETRIEVED
  if [ -f "$2" ] && cmp -s "$1" "$2"; then echo "  identical: ${2#$work/out/}"
  else echo "  DIFFERS or missing: ${2#$work/out/}"; failures=$((failures + 1)); fi
}
same "$samples/notes.txt" "$work/out/notes.txt"
same "$samples/logo.bin" "$work/out/logo.bin"
same "$samples/inner.txt" "$(find "$work/out" -path '*inner*' -name inner.txt | head -n 1)"
same "$samples/viewer.txt" "$(find "$work/out" -name 'viewer.txt' | head -n 1)"
same "$samples/viewer.html" "$(find "$work/out" -maxdepth 1 -name 'viewer.html' | head -n 1)"
if ! compgen -G "$work/out/html-*/*" > /dev/null; then echo "  missing: the HTML set"; failures=$((failures + 1)); fi
if [ -f "$work/out/csv/class.csv" ]; then
  /usr/bin/python3 - "$samples/class.csv" "$work/out/csv/class.csv" <<'PY' || failures=$((failures + 1))
import csv, sys
src = list(csv.reader(open(sys.argv[1], newline='')))
out = list(csv.reader(open(sys.argv[2], newline='', encoding='utf-8', errors='replace')))
names = [n.upper() for n in src[0]]
rows = [r for r in out if r and [c.upper() for c in r] != names]
def norm(v):
    try: return float(v)
    except ValueError: return v.strip()
ok = [[norm(v) for v in r] for r in src[1:]] == [[norm(v) for v in r] for r in rows[-len(src) + 1:]]
print("  " + ("identical values" if ok else "DIFFERENT values") + ": csv/class.csv")
sys.exit(0 if ok else 1)
PY
else
  echo "  missing: csv/class.csv"; failures=$((failures + 1))
fi
if [ -x "$library_tool" ]; then
  if "$library_tool" compare "$work/samplelib" "$work/out/library"; then echo "  identical: library members, data set and catalog"
  else failures=$((failures + 1)); fi
fi
if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed"; exit 1; fi
echo "every entry came back"
