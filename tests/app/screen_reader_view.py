#!/usr/bin/python3
"""Lists what a screen reader finds in the real application, over AT-SPI:
every focusable control of the main window, the settings window and the
sheets, with its role, name and states. Runs inside an X server and a
session bus of its own; keys and clicks go through the X server (xdotool).

Usage: screen_reader_view.py APP DATA_ROOT
Prints tab-separated lines:
  screen    NAME                       a screen, then its controls:
  control   ROLE  NAME  STATES  PATH   STATES: checkable, checked, focused,
                                       enabled; PATH: the roles and names of
                                       its parents, the window's first
  placement WINDOW  x y w h            where a top-level window stands
  event     NAME  checked=0|1          a state change announced for a switch
and ends with "view=done"; exits 1 with "FAILED: ..." when a screen does not
come in time.
"""

import os
import re
import subprocess
import sys
import time

import pyatspi

import atspi_road
from atspi_road import application, click, key, showing, top_window, xdotool
from gi.repository import GLib

APP, DATA_ROOT = sys.argv[1], sys.argv[2]
NAME = "Listing Test"
PASSWORD = "correct horse battery"
SLOW = 60
QUICK = 20

app_process = None
events = []


def out(*fields):
    print("\t".join(str(field).replace("\t", " ").replace("\n", " ") for field in fields), flush=True)


def fail(message):
    print("FAILED: " + message, flush=True)
    if app_process and app_process.poll() is None:
        app_process.kill()
    sys.exit(1)


def wait_for(what, probe, timeout):
    return atspi_road.wait_for(what, probe, timeout, app_process, fail, pump)


def pump():
    """Lets AT-SPI events reach their listeners."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def find(root, name, roles=None):
    def matches(accessible):
        return (accessible is not None and accessible.name == name and showing(accessible)
                and (not roles or accessible.getRole() in roles))

    return pyatspi.findDescendant(root, matches, breadth_first=True)


def focus_window(pattern):
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app_process.pid), "--name", pattern],
                         capture_output=True, text=True).stdout.split()
    if not ids:
        fail("no X window of the application is named %r" % pattern)
    xdotool("windowfocus", "--sync", ids[-1])


def vault_mount():
    with open("/proc/self/mountinfo") as table:
        points = [line.split()[4] for line in table]
    mounts = [point.replace("\\040", " ") for point in points if point.startswith(DATA_ROOT + "/")]
    if len(mounts) != 1:
        fail("mounts below the data folder: %r" % mounts)
    return mounts[0]


def press(accessible):
    action = accessible.queryAction()
    for index in range(action.nActions):
        if action.getName(index) in ("Press", "press", "click"):
            action.doAction(index)
            return
    fail("%r has no press action" % accessible.name)


def states_of(accessible):
    states = accessible.getState()
    named = [("checkable", pyatspi.STATE_CHECKABLE), ("checked", pyatspi.STATE_CHECKED),
             ("focused", pyatspi.STATE_FOCUSED), ("enabled", pyatspi.STATE_ENABLED)]
    return ",".join(label for label, state in named if states.contains(state))


def path_of(accessible, window):
    parents = []
    parent = accessible.parent
    while parent is not None and len(parents) < 12:
        parents.insert(0, "%s:%s" % (parent.getRoleName(), parent.name or ""))
        if parent == window:
            break
        parent = parent.parent
    return " > ".join(parents)


def list_screen(title, window):
    """Every showing, focusable control of `window`."""
    out("screen", title)
    seen = 0

    def walk(accessible, depth):
        nonlocal seen
        if accessible is None or depth > 60 or seen > 2000:
            return
        try:
            if not showing(accessible):
                return
            if accessible.getState().contains(pyatspi.STATE_FOCUSABLE):
                seen += 1
                out("control", accessible.getRoleName(), accessible.name or "", states_of(accessible),
                    path_of(accessible, window))
            for child in accessible:
                walk(child, depth + 1)
        except Exception:  # gone while we looked
            pass

    walk(window, 0)


def place(title, window):
    x, y, width, height = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    out("placement", title, x, y, width, height)


def on_event(event):
    try:
        events.append((event.source.name, event.detail1))
        out("event", event.source.name, "checked=%d" % event.detail1)
    except Exception:
        pass


def open_sheet(title, opener):
    opener()
    sheet = wait_for("the %s sheet" % title, lambda: top_window("^%s$" % re.escape(title)), QUICK)
    focus_window("^%s$" % re.escape(title))
    return sheet


def close_sheet(title):
    focus_window("^%s$" % re.escape(title))
    key("Escape")
    wait_for("the %s sheet closing" % title, lambda: top_window("^%s$" % re.escape(title)) is None, QUICK)


environment = dict(os.environ)
environment["QT_QPA_PLATFORM"] = "xcb"
# Qt answers AT-SPI only when an assistive technology is announced.
environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
app_process = subprocess.Popen([APP], env=environment)
pyatspi.Registry.registerEventListener(on_event, "object:state-changed:checked")

SHOWN_NAME = "\u2068%s\u2069" % NAME
# The switch turned on and off again; every switch of the page is on at first.
SWITCH = "When the screen locks"
MAIN_WINDOW = "^(Ostrim Vault|%s)" % SHOWN_NAME

wait_for("the application on the accessibility bus", application, QUICK)
main = wait_for("the main window", lambda: top_window(MAIN_WINDOW), QUICK)
focus_window(MAIN_WINDOW)
list_screen("main window without vaults", main)
place("main window", main)

# The settings window: its three pages; a switch clicked on and off again.
key("ctrl+comma")
settings = wait_for("the Settings window", lambda: top_window("^Settings$"), QUICK)
focus_window("^Settings$")
place("settings window", settings)
list_screen("settings: General", settings)
for tab in ("Security", "About"):
    click(wait_for("the %s tab" % tab, lambda: find(settings, tab), QUICK))
    if tab == "Security":
        wait_for("the Security page", lambda: find(settings, SWITCH), QUICK)
        list_screen("settings: Security", settings)
        place("settings window, Security", settings)
        # The switch, not its row's label of the same name.
        switch = find(settings, SWITCH, {pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_PUSH_BUTTON})
        # Whether the turns are announced is for the test to judge: the
        # listing goes on either way.
        for turn in (1, 2):
            click(switch)
            deadline = time.monotonic() + QUICK / 4
            while sum(1 for name, _ in events if name == SWITCH) < turn and time.monotonic() < deadline:
                pump()
                time.sleep(0.1)
    else:
        wait_for("the About page", lambda: not find(settings, SWITCH), QUICK)
        list_screen("settings: About", settings)
key("Escape")
wait_for("the Settings window closing", lambda: top_window("^Settings$") is None, QUICK)

# The create sheet, then the vault it makes, unlocked.
focus_window(MAIN_WINDOW)
create = open_sheet("New Vault", lambda: key("ctrl+n"))
list_screen("sheet: New Vault", create)
fields = (pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
for label, text in (("Name", NAME), ("Password", PASSWORD), ("Confirm password", PASSWORD)):
    field = wait_for("the %s field" % label, lambda: find(create, label, fields), QUICK)
    click(field)
    wait_for("the focus in %s" % label, lambda: field.getState().contains(pyatspi.STATE_FOCUSED), QUICK)
    xdotool("type", "--delay", "5", text)
    wait_for("the text in %s" % label, lambda: field.queryText().characterCount == len(text), QUICK)
key("Return")
wait_for("the New Vault sheet closing", lambda: top_window("^New Vault$") is None, SLOW)
browser = wait_for("the vault unlocked", lambda: top_window("^%s — Unlocked$" % SHOWN_NAME), SLOW)
wait_for("the browser screen", lambda: find(browser, "Files") or find(browser, "Add Files…"), SLOW)
focus_window(MAIN_WINDOW)
list_screen("main window with an unlocked vault", browser)

# A new folder (its name taken as offered), entered with Ctrl+Down: the path
# bar shows, and the keys are on the folder's first item.
key("ctrl+shift+n")
wait_for("the new folder in the listing", lambda: find(browser, "untitled folder", {pyatspi.ROLE_TABLE_CELL}), SLOW)
# Whatever name editing it started ends with its name as offered; a click selects it.
key("Escape")
click(find(browser, "untitled folder", {pyatspi.ROLE_TABLE_CELL}))
wait_for("the new folder selected", lambda: find(browser, "untitled folder", {pyatspi.ROLE_TABLE_CELL})
         .getState().contains(pyatspi.STATE_SELECTED), QUICK)
inner = os.path.join(vault_mount(), "untitled folder", "first note.txt")
with open(inner, "w") as note:
    note.write("a note\n")
key("ctrl+Down")
wait_for("the folder's first item selected after Ctrl+Down", lambda: find(browser, "first note.txt", {pyatspi.ROLE_TABLE_CELL})
         .getState().contains(pyatspi.STATE_SELECTED), SLOW)
list_screen("main window inside a folder", browser)


def sub_sheet(button, title):
    """Opens the vault settings, then from them the sheet `title` by its
    button (pressed as a screen reader presses it: it may be scrolled out
    of view), lists it and closes both."""
    vault_settings = open_sheet("Vault settings", lambda: key("ctrl+alt+i"))
    if title == "Change Password":
        list_screen("sheet: Vault settings", vault_settings)
    found = wait_for("%s, enabled" % button, lambda: [each for each in [find(vault_settings, button)]
                                                      if each and each.getState().contains(pyatspi.STATE_ENABLED)], QUICK)
    sheet = open_sheet(title, lambda: press(found[0]))
    list_screen("sheet: " + title, sheet)
    close_sheet(title)
    close_sheet("Vault settings")


sub_sheet("Change…", "Change Password")
# The capacity grows while the vault is locked.
focus_window(MAIN_WINDOW)
key("ctrl+l")
locked = wait_for("the vault locked", lambda: top_window("^%s — Locked$" % SHOWN_NAME), SLOW)
wait_for("the unlock screen", lambda: find(locked, "Vault password"), QUICK)
list_screen("main window with a locked vault", locked)
sub_sheet("Increase…", "Increase Capacity")

focus_window(MAIN_WINDOW)
key("ctrl+q")
try:
    code = app_process.wait(SLOW)
except subprocess.TimeoutExpired:
    fail("the application did not end within %d s of Ctrl+Q" % SLOW)
if code != 0:
    fail("the application ended with exit code %d after Ctrl+Q" % code)
print("view=done", flush=True)
