#!/usr/bin/python3
"""Reads and drives the window the way a screen reader does, through AT-SPI.

Run on a private session bus that can start the accessibility bus (dbus-run-session); starts its
own Xvfb on a free display and the window program given as the argument, with a stand-in
xdg-open first on PATH that writes down every URL it is asked to open. Checks the roles, names and
states a screen reader presents, that hidden items are out of the tree and where the focus is;
then performs Press on every kind of control and sees its effect: the agent receives "/refresh",
the browser is asked to open the link, the tenant row becomes selected, the applications panel
opens as a modal dialog and gives the focus back when it closes, and Close ends the program.
Everything it starts is ended on every path; the whole run is bounded.
"""

import os
import queue
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pyatspi

APP_NAME = "halden-a11y-window"
TOTAL_SECONDS = 100
WAIT_SECONDS = 20

ROW_NAMES = ["Anti Malware: compliant", "Firewall: non-compliant", "Passphrase: loading",
             "No Remote Access Software: non-compliant"]
TENANTS = ["Norvik Labs", "Fjord School"]
# (role, name) pairs the window must show, each as one accessible object.
EXPECTED = [
    (pyatspi.ROLE_PUSH_BUTTON, "Recheck"),
    (pyatspi.ROLE_PUSH_BUTTON, "Close"),
    (pyatspi.ROLE_PUSH_BUTTON, "Add work/school account"),
    (pyatspi.ROLE_PUSH_BUTTON, "Show applications"),
    (pyatspi.ROLE_LINK, "What is this?"),
    (pyatspi.ROLE_LINK, "Update to latest version\n2.4.1"),
    (pyatspi.ROLE_LINK, "Firewall: How to turn on the firewall"),
    (pyatspi.ROLE_LIST, "Checks"),
    (pyatspi.ROLE_LIST, "Work/School Accounts"),
] + [(pyatspi.ROLE_LIST_ITEM, name) for name in ROW_NAMES + TENANTS]
# Texts of items that are hidden in this state: none may be in the tree.
HIDDEN_TEXTS = ["Trying to enable Halo Permit.", "This might take a while...", "In progress",
                "How to turn on the firewall"]


class TimedOut(Exception):
    pass


def on_alarm(signum, frame):
    raise TimedOut(f"no result within {TOTAL_SECONDS} s")


def read_line(stream, seconds):
    """One line from a child's pipe, or None when none comes in time."""
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else None


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        line = read_line(numbers, WAIT_SECONDS)
    if not line or not line.strip().isdigit():
        xvfb.kill()
        xvfb.wait()
        raise RuntimeError("Xvfb did not report a display")
    return xvfb, ":" + line.strip()


def fake_browser(folder):
    """A stand-in xdg-open in folder that appends each URL it gets to a log; returns the log."""
    log = os.path.join(folder, "opened.log")
    script = os.path.join(folder, "xdg-open")
    with open(script, "w") as out:
        out.write(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{log}'\n")
    os.chmod(script, 0o755)
    open(log, "w").close()
    return log


class Output:
    """The window program's standard output, read line by line on a thread."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, line, seconds=WAIT_SECONDS):
        deadline = time.monotonic() + seconds
        while line not in self.seen:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            try:
                self.seen.append(self.lines.get(timeout=remaining))
            except queue.Empty:
                return False
        return True


def walk(node, depth=0):
    """Every object under node with its depth, children read afresh."""
    yield node, depth
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def find_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == APP_NAME:
            return app
    return None


def has(node, state):
    return node.getState().contains(state)


def describe(app):
    def line(node, depth):
        showing = has(node, pyatspi.STATE_SHOWING)
        return f"{'  ' * depth}{node.getRoleName()} {node.name!r}{'' if showing else ' (hidden)'}"
    return "\n".join(line(node, depth) for node, depth in walk(app))


def wait_for(what, seconds=WAIT_SECONDS):
    """Polls what() until it returns something true; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = what()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.2)


def objects(root):
    """The objects under root that are showing, by role and name (the first of a kind)."""
    found = {}
    for node, _ in walk(root):
        if has(node, pyatspi.STATE_SHOWING):
            found.setdefault((node.getRole(), node.name), node)
    return found


def focused(app):
    """The focused object: the innermost one, as focus scopes around it report focus too."""
    inner = None
    for node, _ in walk(app):
        if has(node, pyatspi.STATE_FOCUSED):
            inner = node
    return inner


def focused_name(app):
    node = focused(app)
    return node.name if node is not None else None


def check(condition, message, app):
    if not condition:
        raise AssertionError(message + "\ntree:\n" + describe(app))


def press(node):
    """Performs the object's Press action, as a screen reader's activate command does."""
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "Press" not in names:
        raise AssertionError(f"{node.name!r} offers no Press action, only {names}")
    action.doAction(names.index("Press"))


def opened(log, fragment):
    """Whether the stand-in browser was asked for a URL holding fragment."""
    with open(log) as lines:
        return any(fragment in line for line in lines)


def check_tree(app):
    # On a time-out the tree as it stands, so the message names what is missing.
    found = wait_for(lambda: set(EXPECTED) <= objects(app).keys() and objects(app)) or objects(app)
    missing = [e for e in EXPECTED if e not in found]
    check(not missing, "not found: " + ", ".join(f"{pyatspi.Role(r)} {n!r}" for r, n in missing), app)
    for role, name in EXPECTED:
        check(has(found[(role, name)], pyatspi.STATE_SHOWING), f"{name!r} is not showing", app)

    for names, list_name in ((ROW_NAMES, "Checks"), (TENANTS, "Work/School Accounts")):
        for name in names:
            row = found[(pyatspi.ROLE_LIST_ITEM, name)]
            check(row.parent.getRole() == pyatspi.ROLE_LIST and row.parent.name == list_name,
                  f"{name!r} is not an item of the list {list_name!r}", app)
            check(has(row, pyatspi.STATE_FOCUSABLE), f"{name!r} cannot take the focus", app)
    check(has(found[(pyatspi.ROLE_LIST_ITEM, "Norvik Labs")], pyatspi.STATE_SELECTED),
          "the selected tenant row is not reported selected", app)
    check(not has(found[(pyatspi.ROLE_LIST_ITEM, "Fjord School")], pyatspi.STATE_SELECTED),
          "an unselected tenant row is reported selected", app)

    for node, _ in walk(app):
        check(node.name not in HIDDEN_TEXTS, f"the hidden {node.name!r} is in the tree", app)
        if node.getRole() in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_LINK):
            check(node.name != "", f"a {node.getRoleName()} without a name is in the tree", app)
            check(has(node, pyatspi.STATE_SHOWING), f"the hidden {node.name!r} is in the tree", app)

    check(wait_for(lambda: focused_name(app) == "Recheck"),
          f"the focus starts on {focused_name(app)!r}, not on Recheck", app)
    return found


def enabled(node):
    return has(node, pyatspi.STATE_SENSITIVE)


def drive(app, found, output, browser_log, window):
    """Each control's Press and what it must cause; returns the actions performed. The panel and
    the links come first: a recheck or another tenant turns the rows to loading."""
    done = []

    press(found[(pyatspi.ROLE_PUSH_BUTTON, "Show applications")])

    def panel():
        dialog = objects(app).get((pyatspi.ROLE_DIALOG, "Unauthorized applications"))
        return dialog if dialog is not None and has(dialog, pyatspi.STATE_SHOWING) else None
    dialog = wait_for(panel)
    check(dialog is not None, "Press on Show applications: no dialog 'Unauthorized applications'", app)
    check(has(dialog, pyatspi.STATE_MODAL), "the applications panel is not modal", app)
    inside = objects(dialog)
    check((pyatspi.ROLE_PUSH_BUTTON, "Open Applications") in inside and
          (pyatspi.ROLE_PUSH_BUTTON, "Close") in inside, "the panel lacks its buttons", app)
    done.append("'Show applications': the modal dialog 'Unauthorized applications' opened")
    check(wait_for(lambda: focused_name(app) == "Open Applications"),
          f"the focus did not move into the panel but is on {focused_name(app)!r}", app)

    press(inside[(pyatspi.ROLE_PUSH_BUTTON, "Open Applications")])
    if not wait_for(lambda: opened(browser_log, "file://")):
        raise AssertionError("Press on Open Applications: no folder was opened")
    done.append("'Open Applications': the file manager was asked for a file:// folder")

    press(inside[(pyatspi.ROLE_PUSH_BUTTON, "Close")])
    check(wait_for(lambda: panel() is None), "Press on the panel's Close: the panel stays", app)
    check(wait_for(lambda: focused_name(app) == "Show applications"),
          f"after the panel closed the focus is on {focused_name(app)!r}", app)
    done.append("the panel's 'Close': the panel went and the focus is back on 'Show applications'")

    for name, fragment in (("What is this?", "/add-entra-tenant"),
                           ("Update to latest version\n2.4.1", "/download-halden-clients/"),
                           ("Firewall: How to turn on the firewall", "https://support.example.com/firewall")):
        press(found[(pyatspi.ROLE_LINK, name)])
        if not wait_for(lambda: opened(browser_log, fragment)):
            raise AssertionError(f"Press on the link {name!r}: the browser was not asked for {fragment}")
        done.append(f"link {name!r}: the browser was asked for ...{fragment}")

    recheck = found[(pyatspi.ROLE_PUSH_BUTTON, "Recheck")]
    press(recheck)
    if not output.wait_for("agent /refresh"):
        raise AssertionError("Press on Recheck: the agent received no /refresh")
    done.append("Recheck: the agent received /refresh")
    check(wait_for(lambda: enabled(recheck)), "the recheck never ended", app)

    fjord = found[(pyatspi.ROLE_LIST_ITEM, "Fjord School")]
    press(fjord)
    check(wait_for(lambda: has(fjord, pyatspi.STATE_SELECTED)), "Press on Fjord School: not selected", app)
    check(not has(found[(pyatspi.ROLE_LIST_ITEM, "Norvik Labs")], pyatspi.STATE_SELECTED),
          "Press on Fjord School: Norvik Labs stays selected", app)
    done.append("tenant row 'Fjord School': it became the selected list item")

    press(found[(pyatspi.ROLE_PUSH_BUTTON, "Add work/school account")])
    if not wait_for(lambda: opened(browser_log, "/oauth2/v2.0/authorize")):
        raise AssertionError("Press on Add work/school account: the sign-in page was not opened")
    done.append("'Add work/school account': the browser was asked for the sign-in page")

    # Close takes no presses while a status fetch runs.
    check(wait_for(lambda: enabled(recheck)), "the tenant's status fetch never ended", app)
    press(found[(pyatspi.ROLE_PUSH_BUTTON, "Close")])
    try:
        status = window.wait(timeout=WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        raise AssertionError("Press on Close: the program did not end")
    if status != 0:
        raise AssertionError(f"Press on Close: the program ended with status {status}")
    done.append("Close: the program ended with status 0")
    return done


def run(program):
    xvfb, display = start_xvfb()
    window = None
    try:
        with tempfile.TemporaryDirectory() as folder:
            browser_log = fake_browser(folder)
            env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                       PATH=folder + os.pathsep + os.environ.get("PATH", ""))
            env.pop("BROWSER", None)
            window = subprocess.Popen([program], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
            if (read_line(window.stdout, WAIT_SECONDS) or "").strip() != "shown":
                raise RuntimeError("the window program did not show its window")
            output = Output(window.stdout)

            app = wait_for(find_app)
            if app is None:
                raise RuntimeError(f"no application named {APP_NAME} on the accessibility bus")
            found = check_tree(app)
            print(f"found {len(EXPECTED)} named controls, no hidden ones", flush=True)
            for line in drive(app, found, output, browser_log, window):
                print("Press on " + line, flush=True)
    finally:
        if window is not None:
            if window.poll() is None:
                window.stdin.close()
            try:
                window.wait(timeout=10)
            except subprocess.TimeoutExpired:
                window.kill()
                window.wait()
        xvfb.terminate()
        try:
            xvfb.wait(timeout=10)
        except subprocess.TimeoutExpired:
            xvfb.kill()
            xvfb.wait()


def main():
    if len(sys.argv) != 2:
        print("usage: tst_window_a11y.py <halden-a11y-window>", file=sys.stderr)
        return 2
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(TOTAL_SECONDS)
    try:
        run(sys.argv[1])
    except (AssertionError, RuntimeError, TimedOut) as error:
        print(f"FAIL: {error}", file=sys.stderr, flush=True)
        return 1
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
