"""What the application's roads over AT-SPI share: finding its windows and
driving them through the X server, as a user's keys and clicks do."""

import re
import subprocess
import time

import pyatspi


def wait_for(what, probe, timeout, process, fail, pump=lambda: None):
    """`probe`'s first true answer within `timeout` s; `fail` when the
    application `process` ends first or time runs out."""
    deadline = time.monotonic() + timeout
    while True:
        pump()
        try:
            found = probe()
        except Exception:  # an object that went while we looked at it
            found = None
        if found:
            return found
        if process.poll() is not None:
            fail("the application ended (exit %s) while waiting for %s" % (process.returncode, what))
        if time.monotonic() > deadline:
            fail("%s did not happen within %d s" % (what, timeout))
        time.sleep(0.1)


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name in ("Ostrim Vault", "ostrim-vault"):
            return app
    return None


def showing(accessible):
    states = accessible.getState()
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


def top_window(pattern):
    app = application()
    if app is None:
        return None
    for window in app:
        if window is not None and re.match(pattern, window.name or "") and showing(window):
            return window
    return None


def xdotool(*arguments):
    subprocess.run(["xdotool", *arguments], check=True)


def click(accessible):
    x, y, width, height = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    xdotool("mousemove", "--sync", str(x + width // 2), str(y + height // 2), "click", "1")


def key(*keys):
    xdotool("key", "--clearmodifiers", *keys)
