#!/usr/bin/python3
"""Starts Orca, the screen reader, with what it speaks written to a log that can be read while
it runs.

usage: orca_run.py LOG [ORCA-ARGUMENT...]

Orca's own --debug-file is block-buffered: its lines reach the file only when Orca ends. Here
the file is opened line-buffered before Orca's main takes over, which then finds debugging on
and the file open. Every utterance is a line "SPEECH OUTPUT: '...'".

The test runs Orca on a display and an accessibility bus of its own: another Orca of the same
user elsewhere (a developer's own screen reader) is none of its business, so Orca's refusal
to start beside one is not applied here, and nothing is ever replaced.
"""
import runpy
import sys

orca = runpy.run_path("/usr/bin/orca", run_name="orca_launcher")
debug = orca["debug"]
debug.debugLevel = debug.LEVEL_ALL
debug.eventDebugLevel = debug.LEVEL_OFF
debug.debugFile = open(sys.argv[1], "w", buffering=1, encoding="utf-8")
orca["main"].__globals__["otherOrcas"] = lambda: []
sys.argv = ["orca"] + sys.argv[2:]
sys.exit(orca["main"]())
