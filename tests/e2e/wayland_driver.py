#!/usr/bin/python3
"""Drives the updater over the accessibility bus (AT-SPI), the one way in from outside under a
headless Wayland compositor: weston's headless backend has no input devices, so no key or click
can be sent, and there is no X server for xdotool. The controls' accessible actions and editable
text are what a screen reader uses too.

usage: wayland_driver.py PID STEP...
  window=TITLE        wait until a window whose title starts with TITLE is shown
  text=NAME=VALUE     set the text of the input named NAME in the current window
  press=NAME          press the button named NAME in the current window
Each step waits up to 30 s for what it needs; a step that cannot be done exits with status 1.
"""
import sys
import time

import pyatspi

LIMIT = 30


def fail(text):
    print("wayland_driver: " + text, file=sys.stderr)
    sys.exit(1)


def until(what, find):
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        try:
            found = find()
        except Exception:  # a window or control going away while it is walked
            found = None
        if found is not None:
            return found
        time.sleep(0.1)
    fail("not found within %d s: %s" % (LIMIT, what))


def application(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def window(pid, title):
    app = application(pid)
    if app is None:
        return None
    for w in app:
        if w is not None and w.name.startswith(title) and \
                w.getState().contains(pyatspi.STATE_SHOWING):
            return w
    return None


def descendant(node, accept):
    for child in node:
        if child is None:
            continue
        if accept(child):
            return child
        found = descendant(child, accept)
        if found is not None:
            return found
    return None


def main():
    if len(sys.argv) < 3:
        fail(__doc__)
    pid = int(sys.argv[1])
    current = None
    for step in sys.argv[2:]:
        kind, _, arg = step.partition("=")
        if kind == "window":
            current = until("window " + arg, lambda: window(pid, arg))
        elif kind == "text":
            name, _, value = arg.partition("=")
            node = until("input " + name, lambda: descendant(
                current, lambda n: n.name == name and
                n.getRoleName() in ("text", "password text", "entry")))
            node.queryEditableText().setTextContents(value)
        elif kind == "press":
            node = until("button " + arg, lambda: descendant(
                current, lambda n: n.name == arg and n.getRoleName() == "push button"))
            action = node.queryAction()
            names = [action.getName(i) for i in range(action.nActions)]
            if "Press" not in names:
                fail("button %s has no Press action (%s)" % (arg, names))
            action.doAction(names.index("Press"))
        else:
            fail("unknown step " + step)
        print("done: " + step, flush=True)


main()
