#!/usr/bin/env python3
"""Summarises the JSON results of scripts/bench.sh: each performance goal with its ratio and
spread (min-median-max of the alternating rounds) and whether it is met, then a Markdown table
of every whole-process comparison, the form the README's Performance table takes.

    scripts/bench_report.py RESULTS_DIR
"""
import json
import sys
from pathlib import Path

# (benchmark name, counter, limit, what the goal is): a ratio counter is ours / anchor, a
# *_peak_MiB counter is megabytes, per_package_growth (per_entry_growth) the time a package (an
# entry) of the larger run over that of the smaller.
GOALS = [
    ("BM_PublishDeflateOnEveryCore", "ratio_pigz6", 1.2, "publish one 256 MiB file vs pigz -6"),
    ("BM_PublishDeflateOnEveryCore", "ratio_pigz6_synced", 1.2,
     "publish one 256 MiB file vs pigz -6 and the same two syncs"),
    ("BM_CliPublishCsv/1000000", "ratio", 1.5, "publish --csv, 1M rows vs sqlite3 .import"),
    ("BM_CliRetrieveCsv/1000000", "ratio", 1.5, "retrieve with CSV, 1M rows vs sqlite3 -csv"),
    ("BM_StartupPublishOneFile", "ratio_zip_synced", 1.2, "publish one small file vs zip and the same two syncs"),
    ("BM_StartupRetrieveOneFile", "ratio", 1.2, "retrieve one small file vs unzip"),
    ("BM_PublishManyEntries/10000", "ratio", 0.9, "publish 10,000 files of 1 KiB vs zip -r"),
    ("BM_RetrieveManyEntries/10000", "ratio", 0.9, "retrieve 10,000 entries vs unzip -d"),
    ("BM_RetrieveManyEntries/40000", "ratio", 1.2, "retrieve 40,000 entries vs unzip -d"),
    ("BM_RetrieveManyEntries/40000", "qelhost_peak_MiB", 64, "peak RSS retrieving 40,000 entries (MiB)"),
    ("BM_QueuePublishFile/256/1", "ratio", 1.2, "queue store: transactional 256 MiB vs sqlite3 in one transaction"),
    ("BM_DavPublishSmallFiles/0", "ratio", 1.1, "WebDAV publish 2,000 files of 1 KiB, Apache vs curl -K"),
    ("BM_DavPublishSmallFiles/1", "ratio", 1.1, "WebDAV publish 2,000 files of 1 KiB, lighttpd vs curl -K"),
    ("BM_DavRetrieveSmallFiles/0", "ratio", 1.1, "WebDAV retrieve 2,000 files of 1 KiB, Apache vs curl -K"),
    ("BM_DavRetrieveSmallFiles/1", "ratio", 1.1, "WebDAV retrieve 2,000 files of 1 KiB, lighttpd vs curl -K"),
    ("BM_BrokerDrain/500/2000/0", "per_package_growth", 1.5,
     "broker: one reader reading and deleting 2,000 small packages, time a package vs 500"),
    ("BM_BrokerDrain/500/2000/10000", "per_package_growth", 1.5,
     "broker: the same beside 10,000 messages of another application, time a package vs 500"),
    ("BM_QueueOpen/1", "per_package_growth", 1.5,
     "broker: open of 2,000 packages of 3 entries, time a package vs 250 packages"),
    ("BM_QueueOpen/1", "per_entry_growth", 1.5, "broker: open of a package of 2,000 entries, time an entry vs 250 entries"),
    ("BM_QueueOpen/0", "per_package_growth", 1.5,
     "queue store: open of 2,000 packages of 3 entries, time a package vs 250 packages"),
    ("BM_QueueOpen/0", "per_entry_growth", 1.5,
     "queue store: open of a package of 2,000 entries, time an entry vs 250 entries"),
]
# A host process that runs for days (long_run_bench, run by name), each path 2,000 rounds (or 4,000):
# the RSS from the first round's end to the last one's, and the heap from the round where it
# settled (250, or past a bounded cache's filling) to the last, a round.
LONG_RUN_PATHS = (
    ("BM_SessionsArchive", "ARCHIVE sessions"), ("BM_SessionsWebDav", "WEBDAV sessions"),
    ("BM_SessionsSharePoint", "SHAREPOINT sessions"), ("BM_SessionsQueue", "QUEUE sessions"),
    ("BM_SessionsQueueBroker", "QUEUE sessions on the broker"),
    ("BM_PublishesArchiveOneSession", "ARCHIVE publishes in a session"),
    ("BM_PublishesWebDavOneSession", "WEBDAV publishes in a session"),
    ("BM_PublishesSharePointOneSession", "SHAREPOINT publishes in a session"),
    ("BM_PublishesQueueOneSession", "QUEUE publishes in a session"),
    ("BM_PublishesQueueBrokerOneSession", "QUEUE publishes on the broker in a session"))
GOALS += [(name, "rss_growth_MiB", 4, f"RSS growth over the run, {what} (MiB)") for name, what in LONG_RUN_PATHS]
GOALS += [(name, "heap_bytes_per_round_after_settled", 64, f"heap growth a round once settled, {what} (bytes)")
          for name, what in LONG_RUN_PATHS]

# Row texts of the comparison table, by benchmark name (arguments included).
LABELS = {
    "BM_StartupPublishOneFile": "start-up: publish one small file",
    "BM_StartupRetrieveOneFile": "start-up: retrieve one small file",
    "BM_PublishManyEntries/10000": "publish 10,000 files of 1 KiB",
    "BM_PublishManyEntries/40000": "publish 40,000 files of 1 KiB",
    "BM_RetrieveManyEntries/2500": "retrieve 2,500 entries",
    "BM_RetrieveManyEntries/10000": "retrieve 10,000 entries",
    "BM_RetrieveManyEntries/40000": "retrieve 40,000 entries",
    "BM_PublishLargeFile": "publish one large file",
    "BM_PublishDeflateOnEveryCore": "publish one large file (every core)",
    "BM_RetrieveLargeFile": "retrieve one large file",
    "BM_PublishDataSetImage/100000": "`publish --dataset`, 100,000 observations",
    "BM_PublishDataSetImage/400000": "`publish --dataset`, 400,000 observations",
    "BM_CliPublishCsv/62500": "`publish --csv`, 62,500 rows",
    "BM_CliPublishCsv/250000": "`publish --csv`, 250,000 rows",
    "BM_CliPublishCsv/1000000": "`publish --csv`, 1,000,000 rows",
    "BM_CliRetrieveCsv/62500": "`retrieve` with CSV, 62,500 rows",
    "BM_CliRetrieveCsv/250000": "`retrieve` with CSV, 250,000 rows",
    "BM_CliRetrieveCsv/1000000": "`retrieve` with CSV, 1,000,000 rows",
    "BM_QueuePublishFile/64/0": "queue (embedded store): publish a file, plain queue",
    "BM_QueuePublishFile/64/1": "queue (embedded store): publish a file, transactional queue",
    "BM_QueuePublishFile/256/0": "queue (embedded store): publish a file, plain queue",
    "BM_QueuePublishFile/256/1": "queue (embedded store): publish a file, transactional queue",
    "BM_QueuePublishDataSet/250000": "queue (embedded store): publish a data set of 250,000 observations",
    "BM_QueuePublishDataSet/1000000": "queue (embedded store): publish a data set of 1,000,000 observations",
    "BM_QueuePublishSmallPackages/0": "queue (embedded store): 500 small packages, plain queue",
    "BM_QueuePublishSmallPackages/1": "queue (embedded store): 500 small packages, transactional queue",
    "BM_DavPublishSmallFiles/0": "WebDAV (Apache): publish 2,000 files of 1 KiB",
    "BM_DavPublishSmallFiles/1": "WebDAV (lighttpd): publish 2,000 files of 1 KiB",
    "BM_DavPublishLargeFile/0": "WebDAV (Apache): publish one file",
    "BM_DavPublishLargeFile/1": "WebDAV (lighttpd): publish one file",
    "BM_DavRetrieveSmallFiles/0": "WebDAV (Apache): retrieve 2,000 files of 1 KiB",
    "BM_DavRetrieveSmallFiles/1": "WebDAV (lighttpd): retrieve 2,000 files of 1 KiB",
}

# Anchor counter names as the benchmarks set them, and the tool each stands for.
ANCHORS = {"zip": "`zip`", "zip_synced": "`zip`, then fsync of the file and its folder", "unzip": "`unzip -d`", "zip_r": "`zip -r`", "zip6": "`zip -6`",
           "pigz6": "`pigz -6`", "pigz6_synced": "`pigz -6`, then fsync of the file and its folder", "sqlite3": "`sqlite3`", "curl": "`curl`"}


# Where one anchor counter stands for a particular use of the tool, by benchmark.
ANCHOR_OF_BENCH = {"BM_CliPublishCsv": "`sqlite3 .import`", "BM_CliRetrieveCsv": "`sqlite3 -csv`",
                   "BM_PublishDataSetImage": "`zip -6` of its file",
                   "BM_QueuePublishFile": "`sqlite3` inserts", "BM_QueuePublishDataSet": "`sqlite3` inserts",
                   "BM_QueuePublishSmallPackages": "`sqlite3` inserts",
                   "BM_DavPublishSmallFiles": "`curl -K` (PUT + PROPPATCH)", "BM_DavPublishLargeFile": "`curl -T`",
                   "BM_DavRetrieveSmallFiles": "`curl -K` (PROPFIND + GETs)"}


def anchor_text(name, anchor):
    return ANCHOR_OF_BENCH.get(name.split("/")[0], ANCHORS.get(anchor, anchor))


def load(results_dir):
    runs = {}
    # in the order the programs ran
    for path in sorted(Path(results_dir).glob("*.json"), key=lambda p: p.stat().st_mtime):
        for b in json.loads(path.read_text()).get("benchmarks", []):
            name = b["name"].replace("/iterations:1", "").replace("/real_time", "")
            runs[name] = b
    return runs


def seconds(value):
    return f"{value * 1000:.0f} ms" if value < 1 else f"{value:.2f} s"


def size(mib):
    return f"{mib * 1048576:.0f} B" if mib < 0.1 else f"{mib:.1f} MiB"


def goals(runs):
    print("| goal | measured | limit | met |")
    print("|---|---|---|---|")
    for name, counter, limit, text in GOALS:
        b = runs.get(name)
        if b is None or b.get("error_occurred") or counter not in b:
            print(f"| {text} | not run | {limit} | - |")
            continue
        value = b[counter]
        if counter.startswith("ratio"):
            shown = f"{value:.2f}x ({b[counter + '_min']:.2f}-{b[counter + '_max']:.2f})"
        else:
            shown = f"{value:.0f}" if value >= 10 else f"{value:.1f}"
        print(f"| {text} | {shown} | {limit} | {'yes' if value <= limit else 'NO'} |")


def anchors_of(b):
    return [key[:-2] for key in b if key.endswith("_s") and key not in ("ours_s", "ours_min_s", "ours_max_s")]


def table(runs):
    print("| path | qelhost | anchor | ratio (min-max) | output (ours / anchor) | qelhost peak RSS |")
    print("|---|---|---|---|---|---|")
    for name, b in runs.items():
        if b.get("error_occurred") or "ours_s" not in b:
            continue
        label = LABELS.get(name, name)
        if "file_MiB" in b:
            label += f" of {b['file_MiB']:.0f} MiB"
        for anchor in anchors_of(b):
            ratio = "ratio" if f"ratio_{anchor}" not in b else f"ratio_{anchor}"
            print(f"| {label} | {seconds(b['ours_s'])} | {anchor_text(name, anchor)} {seconds(b[anchor + '_s'])}"
                  f" | {b[ratio]:.2f}x ({b[ratio + '_min']:.2f}-{b[ratio + '_max']:.2f})"
                  f" | {size(b['ours_MiB'])} / {size(b[anchor + '_MiB'])} | {b['qelhost_peak_MiB']:.0f} MiB |")


# Row texts of the long-run table (long_run_bench).
LONG_RUNS = {
    "BM_SessionsArchive": "sessions retrieving from an archive file",
    "BM_SessionsWebDav": "sessions retrieving from Apache mod_dav",
    "BM_SessionsSharePoint": "sessions retrieving from the SharePoint peer",
    "BM_SessionsQueue": "sessions retrieving from the embedded queue store",
    "BM_SessionsQueueBroker": "sessions retrieving from the ActiveMQ broker",
    "BM_PublishesArchiveOneSession": "archive publishes in one session",
    "BM_PublishesWebDavOneSession": "WebDAV publishes in one session",
    "BM_PublishesSharePointOneSession": "SharePoint publishes in one session",
    "BM_PublishesQueueOneSession": "queue store publishes in one session",
    "BM_PublishesQueueBrokerOneSession": "ActiveMQ broker publishes in one session",
}


def long_runs(runs):
    print("| path | rounds | RSS after the first | peak | after the last | heap first / settled / last"
          " | heap a round after it settled | descriptors |")
    print("|---|---|---|---|---|---|---|---|")
    for name, b in runs.items():
        if b.get("error_occurred") or "rss_start_MiB" not in b:
            continue
        print(f"| {LONG_RUNS.get(name, name)} | {b['rounds']:,.0f} | {b['rss_start_MiB']:.1f} MiB"
              f" | {b['rss_peak_MiB']:.1f} MiB | {b['rss_final_MiB']:.1f} MiB"
              f" | {b['heap_start_MiB']:.2f} / {b['heap_settled_MiB']:.2f} (round {b['settled_round']:,.0f})"
              f" / {b['heap_final_MiB']:.2f} MiB"
              f" | {b['heap_bytes_per_round_after_settled']:.0f} B | {b['fds_start']:.0f} / {b['fds_final']:.0f} |")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    runs = load(sys.argv[1])
    print("## Goals\n")
    goals(runs)
    print("\n## Whole-process comparisons\n")
    table(runs)
    print("\n## Long runs\n")
    long_runs(runs)


if __name__ == "__main__":
    main()
