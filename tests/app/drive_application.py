#!/usr/bin/python3
"""Drives the real application as a user would: keys and clicks go through
the X server (xdotool, XTEST), widgets are found by their accessible names
(AT-SPI). Runs inside an X server and a session bus of its own.

Usage: drive_application.py APP DATA_ROOT
Prints one line per step ("step NAME ok 1.23 s") and ends with "road=done";
exits 1 with "FAILED: ..." at the first step that does not happen in time.
With VAULT_ROAD_SHOTS set to a folder, the screen after each step (and at
a failure) is saved there as a PNG file (imagemagick's import).
"""

import os
import re
import subprocess
import sys
import time

import pyatspi

import atspi_road
from atspi_road import application, click, key, showing, top_window, xdotool

APP, DATA_ROOT = sys.argv[1], sys.argv[2]
NAME = "Road Test"
PASSWORD = "correct horse battery"
# Creating and unlocking derive the key (about a second each) and mount.
SLOW = 60
QUICK = 20

started = time.monotonic()
step_started = started
app_process = None
shots = os.environ.get("VAULT_ROAD_SHOTS")
shot_count = 0


def shoot(name):
    global shot_count
    if not shots:
        return
    shot_count += 1
    os.makedirs(shots, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(shots, "%02d-%s.png" % (shot_count, name.replace(" ", "-")))])


def shown_names():
    """The names and roles of what the application shows, for a failure."""
    lines = []

    def walk(accessible, depth):
        if accessible is None or depth > 40 or len(lines) > 300:
            return
        try:
            if not showing(accessible):
                return
            if accessible.name:
                lines.append("  %s%s [%s]" % ("  " * min(depth, 12), accessible.name, accessible.getRoleName()))
            for child in accessible:
                walk(child, depth + 1)
        except Exception:
            pass

    try:
        walk(application(), 0)
    except Exception:
        pass
    return "\n".join(lines)


def fail(message):
    print("FAILED: " + message, flush=True)
    shoot("failed")
    print("The application shows:\n" + shown_names(), flush=True)
    if app_process and app_process.poll() is None:
        app_process.kill()
    sys.exit(1)


def wait_for(what, probe, timeout):
    return atspi_road.wait_for(what, probe, timeout, app_process, fail)


def step(name):
    global step_started
    now = time.monotonic()
    print("step %s ok %.2f s" % (name, now - step_started), flush=True)
    shoot(name)
    step_started = time.monotonic()


def find(name, roles=None, prefix=False):
    """The first showing accessible of the application with this name."""
    app = application()
    if app is None:
        return None

    def matches(accessible):
        if accessible is None:
            return False
        label = accessible.name or ""
        if not (label.startswith(name) if prefix else label == name):
            return False
        if roles and accessible.getRole() not in roles:
            return False
        return showing(accessible)

    return pyatspi.findDescendant(app, matches, breadth_first=True)


# The main window's title names the selected vault, isolated, and its state
# ("\u2068Road Test\u2069 — Unlocked"), or the application when there is none.
SHOWN_NAME = "\u2068%s\u2069" % NAME
MAIN_WINDOW = "^(Ostrim Vault|%s)" % SHOWN_NAME


def focus_window(pattern):
    """What a window manager does for a window that is brought forward: it
    gets the keyboard focus (there is no window manager here)."""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app_process.pid), "--name", pattern],
                         capture_output=True, text=True).stdout.split()
    if not ids:
        fail("no X window of the application is named %r" % pattern)
    xdotool("windowfocus", "--sync", ids[-1])


def type_into(accessible, text):
    click(accessible)
    wait_for("the keyboard focus in %r" % accessible.name,
             lambda: accessible.getState().contains(pyatspi.STATE_FOCUSED), QUICK)
    xdotool("type", "--delay", "5", text)
    wait_for("the text typed into %r" % accessible.name,
             lambda: accessible.queryText().characterCount == len(text), QUICK)


def vault_mounts():
    with open("/proc/self/mountinfo") as table:
        points = [line.split()[4] for line in table]
    return [point for point in points if point.startswith(DATA_ROOT + "/")]


def vault_shows(state):
    """The vault shows `state`: in the main window's title ("Name — State"),
    or in its sidebar item, named "Name, State" (the name isolated), whose
    name and state are two labels side by side."""
    window = top_window("^%s — %s$" % (SHOWN_NAME, state))
    if window is not None:
        return window
    row = find("%s, %s" % (SHOWN_NAME, state))
    if row is not None:
        return row
    label = find(state, {pyatspi.ROLE_LABEL})
    if label is None or label.parent is None:
        return None
    for sibling in label.parent:
        if sibling is not None and sibling.name == NAME and sibling.getRole() == pyatspi.ROLE_LABEL:
            return label.parent
    return None


environment = dict(os.environ)
environment["QT_QPA_PLATFORM"] = "xcb"
# Qt answers AT-SPI only when an assistive technology is announced.
environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
app_process = subprocess.Popen([APP], env=environment)

# 1. The window and the welcome screen.
wait_for("the application on the accessibility bus", application, QUICK)
wait_for("the main window", lambda: top_window(MAIN_WINDOW), QUICK)
focus_window(MAIN_WINDOW)
step("window")

# 2. Ctrl+N opens the create sheet; a name, the password twice, Return.
key("ctrl+n")
wait_for("the New Vault sheet after Ctrl+N", lambda: top_window("^New Vault$"), QUICK)
focus_window("^New Vault$")
type_into(wait_for("the Name field", lambda: find("Name", {pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY}), QUICK), NAME)
fields = (pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
type_into(wait_for("the Password field", lambda: find("Password", fields), QUICK), PASSWORD)
type_into(wait_for("the Confirm password field", lambda: find("Confirm password", fields), QUICK), PASSWORD)
key("Return")
step("create sheet filled")

# 3. The sheet goes, and the new vault is selected and unlocked.
wait_for("the New Vault sheet closing", lambda: top_window("^New Vault$") is None, SLOW)
wait_for("the vault unlocked after creating it", lambda: vault_shows("Unlocked"), SLOW)
# A screen reader reads the vault's sidebar item by the vault's name and state.
wait_for("the sidebar item read as the vault's name and state",
         lambda: find("%s, Unlocked" % SHOWN_NAME, {pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_TABLE_CELL}), QUICK)
if len(vault_mounts()) != 1:
    fail("after creating, mounts below the data folder: %r" % vault_mounts())
step("created and unlocked")

# 4. Ctrl+Shift+I imports a real file: the chooser opens with the focus in
# its file-name field; the file's full path, then Return.
ORIGINAL = os.path.join(DATA_ROOT, "outside", "road note.txt")
CONTENT = b"".join(b"line %d of a note carried through the vault\n" % i for i in range(2000))
os.makedirs(os.path.dirname(ORIGINAL), exist_ok=True)
with open(ORIGINAL, "wb") as original:
    original.write(CONTENT)


def file_has(path):
    try:
        with open(path, "rb") as copy:
            return copy.read() == CONTENT
    except OSError:
        return False


def focused_field(window):
    """The text field of `window` that holds the keyboard focus."""
    return pyatspi.findDescendant(
        window, lambda accessible: accessible is not None and accessible.getRole() in fields
        and accessible.getState().contains(pyatspi.STATE_FOCUSED) and showing(accessible))


def choose_by_typing(title, command, path):
    """Opens a chooser with `command`'s keys, types `path` into the field
    that has the focus as it opens, and accepts it with Return."""
    focus_window(MAIN_WINDOW)
    key(command)
    window = wait_for("the %s chooser after %s" % (title, command), lambda: top_window("^%s$" % title), QUICK)
    focus_window("^%s$" % title)
    name_field = wait_for("the keyboard focus in the %s chooser's file-name field" % title,
                          lambda: focused_field(window), QUICK)
    xdotool("type", "--delay", "5", path)
    wait_for("the path typed into the %s chooser" % title,
             lambda: name_field.queryText().getText(0, -1) == path, QUICK)
    step("%s chooser filled" % title)
    key("Return")
    wait_for("the %s chooser closing after Return" % title, lambda: top_window("^%s$" % title) is None, QUICK)


choose_by_typing("Import Files", "ctrl+shift+i", ORIGINAL)
mount = vault_mounts()[0]
imported = os.path.join(mount, os.path.basename(ORIGINAL))
wait_for("%r in the vault with the original's bytes" % imported, lambda: file_has(imported), SLOW)
if not file_has(ORIGINAL):
    fail("the original %r did not stay as it was after importing" % ORIGINAL)
wait_for("the imported file in the listing", lambda: find(os.path.basename(ORIGINAL), prefix=True), QUICK)
step("imported")

# The keys are on the imported file at once: Space previews it, over the
# main window; Escape closes the preview.
focus_window(MAIN_WINDOW)
key("space")
PREVIEW = "^%s$" % re.escape(os.path.basename(ORIGINAL))
preview = wait_for("the preview of the imported file after Space", lambda: top_window(PREVIEW), QUICK)
main = top_window(MAIN_WINDOW).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
shown = preview.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
centre = (shown.x + shown.width // 2, shown.y + shown.height // 2)
if not (main.x <= centre[0] <= main.x + main.width and main.y <= centre[1] <= main.y + main.height):
    fail("the preview opened at %r, not over the main window at %r" % ((shown.x, shown.y), (main.x, main.y)))
focus_window(PREVIEW)
key("Escape")
wait_for("the preview closing after Escape", lambda: top_window(PREVIEW) is None, QUICK)
step("previewed")

# 5. Ctrl+L locks it.
focus_window(MAIN_WINDOW)
key("ctrl+l")
wait_for("the vault locked after Ctrl+L", lambda: vault_shows("Locked"), SLOW)
wait_for("no mount left after locking", lambda: not vault_mounts(), QUICK)
step("locked")

# 6. The unlock screen holds the focus in its field: the password is typed
# at once, without a click, then Return.
field = wait_for("the unlock screen's Vault password field", lambda: find("Vault password", fields), QUICK)
wait_for("the keyboard focus in the Vault password field as the unlock screen shows",
         lambda: field.getState().contains(pyatspi.STATE_FOCUSED), QUICK)
xdotool("type", "--delay", "5", PASSWORD)
wait_for("the password typed into the unlock field", lambda: field.queryText().characterCount == len(PASSWORD), QUICK)
key("Return")
wait_for("the vault unlocked with its password", lambda: vault_shows("Unlocked"), SLOW)
if len(vault_mounts()) != 1:
    fail("after unlocking, mounts below the data folder: %r" % vault_mounts())
step("unlocked")

# 7. After the unlock the keyboard is in the listing (no click, no Tab), so
# Ctrl+A selects the file; Ctrl+Shift+E exports it to a folder outside.
listing = wait_for("the listing with the imported file",
                   lambda: find("Files", {pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_LIST,
                                          pyatspi.ROLE_TREE, pyatspi.ROLE_LIST_BOX})
                   if find(os.path.basename(ORIGINAL), prefix=True) else None, SLOW)
focus_window(MAIN_WINDOW)


def focus_described():
    """What holds the keyboard focus in the main window, as name and role."""
    window = top_window(MAIN_WINDOW)
    held = []
    window and pyatspi.findAllDescendants(
        window, lambda accessible: accessible is not None and accessible.getState().contains(pyatspi.STATE_FOCUSED)
        and showing(accessible) and not held.append(
            (accessible.name, accessible.getRoleName(), accessible.parent.name if accessible.parent else "")))
    return tuple(held)


wait_for("the listing holding the focus after the unlock (it is at %r)" % (focus_described(),),
         lambda: listing.getState().contains(pyatspi.STATE_FOCUSED), QUICK)
# The listing took the keys with the file selected; Ctrl+A keeps it so.
key("ctrl+a")
wait_for("the imported file selected after Ctrl+A in the listing",
         lambda: find(os.path.basename(ORIGINAL), {pyatspi.ROLE_TABLE_CELL}).getState().contains(pyatspi.STATE_SELECTED),
         QUICK)
step("file selected")

DESTINATION = os.path.join(DATA_ROOT, "exported")
os.makedirs(DESTINATION, exist_ok=True)
choose_by_typing("Export", "ctrl+shift+e", DESTINATION)
exported = os.path.join(DESTINATION, os.path.basename(ORIGINAL))
wait_for("the exported copy %r with the same bytes" % exported, lambda: file_has(exported), SLOW)
step("exported")

# 8. Ctrl+Q quits with the vault unlocked: it is locked on the way out.
focus_window(MAIN_WINDOW)
key("ctrl+q")
try:
    code = app_process.wait(SLOW)
except subprocess.TimeoutExpired:
    fail("the application did not end within %d s of Ctrl+Q" % SLOW)
if code != 0:
    fail("the application ended with exit code %d after Ctrl+Q" % code)
if vault_mounts():
    fail("after quitting, the vault is still mounted: %r" % vault_mounts())
if not file_has(exported) or not file_has(ORIGINAL):
    fail("the exported copy or the original changed after quitting")
step("quit")
print("road=done %.2f s" % (time.monotonic() - started), flush=True)
