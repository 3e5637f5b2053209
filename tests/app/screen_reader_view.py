#!/usr/bin/python3
"""Lists what a screen reader finds in the real application, over AT-SPI:
every focusable control of the main window, the settings window and the
sheets, with its role, name and states. Runs inside an X server and a
session bus of its own; keys and clicks go through the X server (xdotool).

Usage: screen_reader_view.py APP DATA_ROOT
Prints tab-separated lines:
  screen    NAME                       a screen, then its controls:
  control   ROLE  NAME  STATES  PATH  LABELS
                                       STATES: checkable, checked, selected,
                                       focused, enabled; PATH: the roles and
                                       names of its parents, the window's
                                       first; LABELS: the names of the labels
                                       it is labelled by
  placement WINDOW  x y w h            where a top-level window stands (each
                                       screen's window, as it is listed)
  desktop   w h                        the size of the screen
  event     NAME  checked=0|1          a state change announced for a switch
  tab       ROLE  NAME                 what Tab reached, from the listing on
  key       KEYS  WHAT                 what a key of the View menu did
  menu      KEYS  TITLE  ITEMS         the menu Alt and a letter opened, and
                                       its items (NAME=SHORTCUT, | between)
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
# What took the keyboard focus, in order.
focused = []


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
             ("selected", pyatspi.STATE_SELECTED), ("focused", pyatspi.STATE_FOCUSED),
             ("enabled", pyatspi.STATE_ENABLED)]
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


def labels_of(accessible):
    names = []
    for relation in accessible.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [relation.getTarget(i).name or "" for i in range(relation.getNTargets())]
    return ",".join(names)


def controls_of(window):
    """Every showing, focusable control of `window`, as the lines listing it."""
    lines = []

    def walk(accessible, depth):
        if accessible is None or depth > 60 or len(lines) > 2000:
            return
        try:
            if not showing(accessible):
                return
            if accessible.getState().contains(pyatspi.STATE_FOCUSABLE):
                lines.append(("control", accessible.getRoleName(), accessible.name or "", states_of(accessible),
                              path_of(accessible, window), labels_of(accessible)))
            for child in accessible:
                walk(child, depth + 1)
        except Exception:  # gone while we looked
            pass

    walk(window, 0)
    return lines


def list_screen(title, window, expected=()):
    """Lists `window` once its controls have come: a window just shown
    reaches the accessibility bus a part at a time (a first listing of the
    General page lacked "Choose…"), so it is read afresh until the controls
    `expected` are there and two readings a moment apart agree."""
    last = None

    def settled():
        nonlocal last
        pump()
        # What the bus keeps of the window may be older than the window.
        window.clear_cache()
        reading = controls_of(window)
        names = {line[2] for line in reading}
        agreed = bool(reading) and reading == last and all(name in names for name in expected)
        last = reading
        if not agreed:
            time.sleep(0.3)
        return agreed

    wait_for("the controls of %s to settle" % title, settled, QUICK)
    out("screen", title)
    for line in last:
        out(*line)
    place(title, window)


def place(title, window):
    x, y, width, height = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    out("placement", title, x, y, width, height)


def on_event(event):
    try:
        events.append((event.source.name, event.detail1))
        out("event", event.source.name, "checked=%d" % event.detail1)
    except Exception:
        pass


def on_focus(event):
    if event.detail1:
        focused.append(event.source)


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
pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")

SHOWN_NAME = "\u2068%s\u2069" % NAME
# The switch turned on and off again; every switch of the page is on at first.
SWITCH = "When the screen locks"
MAIN_WINDOW = "^(Ostrim Vault|%s)" % SHOWN_NAME

out("desktop", *subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True).stdout.split())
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
list_screen("settings: General", settings, ("Choose…", "Open Ostrim Vault at login"))
for tab in ("Security", "About"):
    click(wait_for("the %s tab" % tab, lambda: find(settings, tab), QUICK))
    if tab == "Security":
        wait_for("the Security page", lambda: find(settings, SWITCH), QUICK)
        list_screen("settings: Security", settings, ("When the screen locks", "Allow previews"))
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
HIDDEN = ".hidden note.txt"
for name in ("first note.txt", HIDDEN):
    with open(os.path.join(vault_mount(), "untitled folder", name), "w") as note:
        note.write("a note\n")
key("ctrl+Down")
wait_for("the folder's first item selected after Ctrl+Down", lambda: find(browser, "first note.txt", {pyatspi.ROLE_TABLE_CELL})
         .getState().contains(pyatspi.STATE_SELECTED), SLOW)
list_screen("main window inside a folder", browser)


def came(probe, timeout=QUICK / 4):
    """Whether `probe` holds within `timeout` s; the listing goes on either
    way, for the test to judge."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pump()
        try:
            if probe():
                return True
        except Exception:  # gone while we looked
            pass
        time.sleep(0.1)
    return False


def in_listing(accessible):
    """The listing, or one of its cells (where a list or table puts the focus)."""
    return accessible.name == "Files" or (accessible.parent is not None and accessible.parent.name == "Files")


# Tab from the listing round the window and back, through the toolbar: what
# takes the focus is told as it does (a list's current item also reads as
# focused, so a reading of the states alone would not say where the keys are).
focus_window(MAIN_WINDOW)
for _ in range(40):
    told = len(focused)
    key("Tab")
    if not came(lambda: len(focused) > told):
        break
    now = focused[-1]
    out("tab", now.getRoleName(), now.name or "")
    if in_listing(now):
        break

# The View menu's keys: the grid, the list again, and hidden files shown and
# hidden again.
LISTINGS = {"grid": {pyatspi.ROLE_LIST}, "list": {pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE}}
for keys, what, probe in (("ctrl+2", "grid", lambda: find(browser, "Files", LISTINGS["grid"])),
                          ("ctrl+1", "list", lambda: find(browser, "Files", LISTINGS["list"])),
                          ("ctrl+h", "hidden shown", lambda: find(browser, HIDDEN)),
                          ("ctrl+h", "hidden left out", lambda: not find(browser, HIDDEN))):
    focus_window(MAIN_WINDOW)
    key(keys)
    out("key", keys, what if came(probe) else "nothing")


def shown_item(name):
    """The menu item `name` where a menu shows it."""
    app = application()
    return app and pyatspi.findDescendant(app, lambda accessible: accessible is not None and accessible.name == name
                                          and accessible.getRole() == pyatspi.ROLE_MENU_ITEM and showing(accessible))


def shortcut_of(item):
    try:
        return item.queryAction().getKeyBinding(0)
    except Exception:
        return ""


# Alt and a letter open one menu each, told by an item it holds.
for keys, held in (("alt+v", "Show Hidden Files"), ("alt+a", "Lock All Vaults")):
    focus_window(MAIN_WINDOW)
    key(keys)
    # A menu on a busy machine may take longer than a key's effect.
    if not came(lambda: shown_item(held), QUICK):
        out("menu", keys, "", "")
        key("Escape")
        continue
    menu = shown_item(held).parent
    items = ["%s=%s" % (item.name, shortcut_of(item)) for item in menu if item is not None and item.name]
    out("menu", keys, menu.name or "", "|".join(items))
    key("Escape")
    wait_for("the menu closing", lambda: not shown_item(held), QUICK)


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
