#!/usr/bin/env python3
"""Judges one row of the lab against a run alone: prints its figures on one line, exits 1 when
what the pupils got, what the service sent or what the share keeps misses the row's targets.
usage: judge.py ROW_DIR ALONE_DIR SIZES_JSON FAULT STALL_SECONDS NAME"""
import glob
import json
import os
import re
import sys

row, alone, sizes_file, fault, stall, name = sys.argv[1:7]
stall = float(stall)
sizes = json.load(open(sizes_file))
payload = sum(sizes.values())
LARGE = "lib/modules"


def read(path, default=""):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return default


def lines(text, home):
    """The lines before the clean phase in order, the clean phase's sorted and unnumbered."""
    before, clean, cleaning = [], [], False
    for line in text.replace(home, "HOME").splitlines():
        cleaning = cleaning or "] Cleaning " in line
        if not cleaning:
            before.append(line)
            continue
        if "] Cleaning " in line and line.startswith("["):
            line = "[n/" + line[line.index("/") + 1:]
        clean.append(line)
    return before, sorted(clean)


def span(d):
    start = float(read(d + "/start", "0"))
    ends = [float(l.split()[1]) for l in read(d + "/ends").splitlines() if l.strip()]
    return (max(ends) - start) if ends else float("inf")


ref_out = read(alone + "/out/pc1/run-62011.txt")
ref_lines = lines(ref_out, "/tmp/home-62011")
ref_tree = read(alone + "/out/pc1/tree-62011.txt")
alone_s = span(alone)

struck = read(row + "/struck-pc").strip() or None  # the computer powered off
problems = []
explain = []  # what a failed row's reader needs first, printed again at the lab's end


def last_snapshot(pc):
    """The threads of the computer's last look at its pupils that wait in the kernel."""
    # The last two looks, the longer: the last may have been cut short by the row's end.
    looks = read(f"{row}/out/pc{pc}/ps.txt").split(" ps\n")[1:][-2:] or [""]
    snap = max(reversed(looks), key=len)
    kept = [l for l in snap.splitlines() if not l.startswith("[<0>] ") or
            not any(k in l for k in ("handle_syscall", "userspace", "fork_handler", "__switch_to",
                                     "__schedule", "schedule+"))]
    return ["    " + l for l in kept[:40]]

pupils = ended = whole = same = 0
for pc_file in sorted(glob.glob(row + "/pupils-pc*")):
    pc = pc_file.rsplit("pc", 1)[1]
    if pc == struck:
        continue
    for u in read(pc_file).split():
        pupils += 1
        out = f"{row}/out/pc{pc}"
        status = read(f"{out}/status-{u}").strip()
        run_text = read(f"{out}/run-{u}.txt")
        if status == "":
            problems.append(f"pupil {u} on pc{pc} never ended")
            explain.append(f"  pupil {u} on pc{pc}, its last line: "
                           + (run_text.splitlines() or [""])[-1])
            if not any(e.startswith(f"  pc{pc} ") for e in explain):
                explain.append(f"  pc{pc} at its last look:")
                explain.extend(last_snapshot(pc))
            continue
        if status != "0":
            problems.append(f"pupil {u} on pc{pc} exited {status}")
        ended += 1
        if read(f"{out}/tree-{u}.txt") == ref_tree and ref_tree:
            whole += 1
        got = lines(run_text, f"/tmp/home-{u}")
        if got == ref_lines:
            same += 1
        else:
            diff = [l for l in got[0] + got[1] if l not in ref_lines[0] + ref_lines[1]]
            explain.append(f"  pupil {u} on pc{pc}, lines not in the run alone: {diff[:3]}")

served = 0
large_requests = 0
try:
    requests = json.load(open(row + "/requests.json"))
except (OSError, ValueError):
    requests = []
asked = {}
for r in requests:
    p = r.get("path", "")
    if p.startswith("/files/linux/"):
        f = p[len("/files/linux/"):]
        asked[f] = asked.get(f, 0) + 1
        # The body bytes the service wrote for it (a range, or a download cut short, sends less).
        served += r.get("sent", sizes.get(f, 0))
        large_requests += f == LARGE
ratio = served / payload

listing = read(row + "/share-server.txt") or next(
    (read(f) for f in sorted(glob.glob(row + "/out/pc*/share.txt")) if read(f)), "")
names = [n for n in listing.split("\n") if n not in ("", ".", "..")]
left = [n for n in names if not re.fullmatch(r"[0-9a-f]{40}", n)]
class_s = span(row)
factor = class_s / alone_s

# What the row asserts: what a pupil gets, what the service sends, what the share keeps.
# Every row: each pupil of a computer still on ends (within the row's bound), status 0, its
# tree whole and its lines those of a run alone.
if whole < pupils:
    problems.append(f"{pupils - whole} trees not whole")
if same < pupils:
    problems.append(f"{pupils - same} pupils' lines differ from a run alone")
# Times are figures against the run alone, shown, not asserted (this machine's speed varies).
slow = []
if fault == "-":
    if ratio > 1.05:
        problems.append("bytes served > 1.05 x payload")
    if left:
        problems.append(f"{len(left)} names on the share not complete entries")
    if factor > 1.5:
        slow.append("class > 1.5 x one pupil alone")
elif fault == "unshared":
    # A share where the pupils may not remove their names: no sharing, and nothing left.
    if left:
        problems.append(f"{len(left)} names on the share not complete entries")
elif fault == "server-stop":
    # The share dropped, every pupil goes on from the service as a run alone would: no pupil
    # fetches more than the payload (a file given up half-way is resumed, not fetched again).
    if ratio > 1.05 * pupils:
        problems.append(f"bytes served > 1.05 x payload x {pupils} pupils")
    if class_s > 1.5 * pupils * alone_s + stall:
        slow.append("the class took longer than its pupils one after the other + one stall bound")
elif fault == "poweroff":
    if large_requests > 2:
        problems.append("the largest file requested more than twice")
    if class_s > 1.5 * alone_s + stall:
        slow.append("the others took longer than 1.5 x alone + one stall bound")

if problems:
    again = sorted(f"{f} x{n}" for f, n in asked.items() if n > 1)
    if again:
        explain.insert(0, "  asked more than once: " + ", ".join(again[:8]))
    fills = sorted(set(l for f in glob.glob(row + "/out/pc*/fills.txt")
                       for l in read(f).splitlines()))
    if fills:
        explain.insert(1 if again else 0, "  fills last seen: " + "; ".join(fills[:6]))
with open(row + "/explain.txt", "w") as f:
    f.write("".join(l + "\n" for l in explain) if problems else "")

print(f"{name:<18} {ratio:8.3f} {factor:8.2f} {large_requests:6d} {whole:3d}/{pupils:<2d} "
      f"{same:3d}/{pupils:<2d} {len(left)} left ({len(names) - len(left)} entries); "
      f"alone {alone_s:.1f} s, class {class_s:.1f} s"
      + ("" if not slow else "; slow: " + "; ".join(slow))
      + ("" if not problems else "; FAILED: " + "; ".join(problems)))
sys.exit(1 if problems else 0)
