#!/usr/bin/python3
"""Drives a real program from outside through the accessibility bus, as a screen reader would.

Run inside a private session bus, with the system's python3 (the Debian module is built for it):

    dbus-run-session -- /usr/bin/python3 atspi_driver.py PROGRAM [ARG...]

It starts the accessibility bus, then PROGRAM with Qt's accessibility switched on, and answers
commands read from standard input, one JSON object a line, with one JSON line each:

    {"cmd": "wait", "name": N, ["role": R,] ["timeout": s]}  -> {"ok": true} once a showing
                                                                 element named N (of role R) exists
    {"cmd": "gone", "name": N, ["timeout": s]}               -> {"ok": true} once none is showing
    {"cmd": "text", "name": N}                               -> {"ok": true, "text": ...}
    {"cmd": "description", "name": N}                        -> {"ok": true, "description": ...}
                                                                 (what a label named for its role shows)
    {"cmd": "type", "name": N, "text": T}                    -> sets the text of an editable field
    {"cmd": "press", "name": N}                              -> runs the element's first action
    {"cmd": "click", "name": N}                              -> clicks the element's centre with the
                                                                 pointer (web pages answer clicks only)
    {"cmd": "names"}                                         -> {"ok": true, "names": [[role, name], ...]}
    {"cmd": "pid"}                                           -> {"ok": true, "pid": ...}
    {"cmd": "exit", ["timeout": s]}                          -> {"ok": true, "exit": code} once the
                                                                 program has ended (ok false while
                                                                 it still runs at the timeout)
    {"cmd": "quit"}                                          -> ends the program and the driver

Failures answer {"ok": false, "error": ...}. The program's own standard output and error go to
the files named by ATSPI_DRIVER_STDOUT / ATSPI_DRIVER_STDERR (default: discarded). A new command
is easy to add: one function taking the command object, registered in COMMANDS.
"""

import json
import os
import subprocess
import sys
import time

# Imported once the accessibility bus is known (load_library): the library fixes its bus when
# it starts.
pyatspi = Atspi = GLib = None


def load_library():
    global pyatspi, Atspi, GLib
    import pyatspi as atspi_module
    from gi.repository import Atspi as atspi_gi, GLib as glib
    pyatspi, Atspi, GLib = atspi_module, atspi_gi, glib
    # The library's own limits (under a second for an answer) are too short on a loaded machine:
    # a registry that answers late would leave the list of applications empty for good.
    Atspi.set_timeout(20000, 60000)


def session_bus_has(name):
    probe = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return probe.returncode == 0 and b"boolean true" in probe.stdout


def start_bus():
    """Starts the accessibility bus and its registry; returns the launcher.

    The launcher gets no X display: it would write the bus address on the display's root window,
    which every run on that display shares, and the program reads the address from there first.
    Without it the program and the driver ask this session bus. Nothing asks for the bus before
    the launcher owns its name (the session bus would start a second launcher, and the program
    and the driver could end up on different buses)."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 60
    while not session_bus_has("org.a11y.Bus"):
        if time.time() > deadline or launcher.poll() is not None:
            raise RuntimeError("the accessibility bus did not start")
        time.sleep(0.1)
    probe = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                            "org.a11y.Bus.GetAddress"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    reply = probe.stdout.decode()
    # The driver's library takes the bus from this variable before anything else.
    os.environ["AT_SPI_BUS_ADDRESS"] = reply[reply.index('"') + 1:reply.rindex('"')]
    load_library()
    # The registry answers before the program starts, or the program is never listed.
    while True:
        try:
            desktop = pyatspi.Registry.getDesktop(0)
            desktop.get_child_count()
            return launcher
        except Exception:
            if time.time() > deadline:
                raise RuntimeError("the accessibility registry did not start")
            time.sleep(0.2)


def start_program(argv):
    env = dict(os.environ)
    # Qt 6.4 connects over an address given this way but never registers: it asks the session bus.
    env.pop("AT_SPI_BUS_ADDRESS", None)
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    env["QT_ACCESSIBILITY"] = "1"
    out = open(os.environ.get("ATSPI_DRIVER_STDOUT", os.devnull), "wb")
    err = open(os.environ.get("ATSPI_DRIVER_STDERR", os.devnull), "wb")
    return subprocess.Popen(argv, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)


class Driver:
    def __init__(self, program):
        self.program = program

    def application(self):
        # Take in the bus's pending news (applications that came or went), and read the list of
        # applications afresh instead of from the cache.
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)
        desktop = pyatspi.Registry.getDesktop(0)
        try:
            desktop.clear_cache()
        except Exception:
            pass
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == self.program.pid:
                    return app
            except Exception:
                continue
        return None

    def elements(self):
        """Every showing element of the program: (role name, name, accessible)."""
        app = self.application()
        found = []
        if app is None:
            return found

        def walk(node, depth):
            if node is None or depth > 40:
                return
            try:
                states = node.getState()
                showing = states.contains(pyatspi.STATE_SHOWING)
                role = node.getRoleName()
                name = node.name or ""
            except Exception:
                return
            if node is not app and not showing and role not in ("frame", "dialog", "alert"):
                return
            found.append((role, name, node))
            try:
                count = node.childCount
            except Exception:
                return
            for i in range(count):
                try:
                    walk(node.getChildAtIndex(i), depth + 1)
                except Exception:
                    continue

        walk(app, 0)
        return found

    def find(self, name, role=None):
        for r, n, node in self.elements():
            if n == name and (role is None or r == role):
                return node
        return None

    def wait_for(self, predicate, timeout):
        deadline = time.time() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.time() >= deadline or self.program.poll() is not None:
                return value
            time.sleep(0.2)


def applications():
    desktop = pyatspi.Registry.getDesktop(0)
    listed = []
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
            listed.append([app.name, app.get_process_id()])
        except Exception as e:
            listed.append([repr(e), 0])
    return listed


def cmd_wait(d, c):
    node = d.wait_for(lambda: d.find(c["name"], c.get("role")), c.get("timeout", 30))
    if node is None:
        return {"ok": False, "error": "not found: " + c["name"], "names": names(d),
                "applications": applications(), "exit": d.program.poll()}
    return {"ok": True}


def cmd_gone(d, c):
    gone = d.wait_for(lambda: d.find(c["name"], c.get("role")) is None, c.get("timeout", 30))
    return {"ok": bool(gone)}


def cmd_text(d, c):
    node = d.find(c["name"], c.get("role"))
    if node is None:
        return {"ok": False, "error": "not found: " + c["name"]}
    try:
        text = node.queryText()
        return {"ok": True, "text": text.getText(0, text.characterCount)}
    except NotImplementedError:
        return {"ok": True, "text": node.name}


def cmd_description(d, c):
    node = d.find(c["name"], c.get("role"))
    if node is None:
        return {"ok": False, "error": "not found: " + c["name"]}
    return {"ok": True, "description": node.description or ""}


def cmd_type(d, c):
    node = d.find(c["name"], c.get("role"))
    if node is None:
        return {"ok": False, "error": "not found: " + c["name"]}
    node.queryEditableText().setTextContents(c["text"])
    return {"ok": True}


def cmd_press(d, c):
    node = d.find(c["name"], c.get("role"))
    if node is None:
        return {"ok": False, "error": "not found: " + c["name"], "names": names(d)}
    action = node.queryAction()
    if action.nActions < 1:
        return {"ok": False, "error": "no action: " + c["name"]}
    action.doAction(0)
    return {"ok": True}


def cmd_focus(d, c):
    node = d.find(c["name"], c.get("role"))
    if node is None:
        return {"ok": False, "error": "not found: " + c["name"], "names": names(d)}
    return {"ok": bool(node.queryComponent().grabFocus())}


def cmd_click(d, c):
    node = d.find(c["name"], c.get("role"))
    if node is None:
        return {"ok": False, "error": "not found: " + c["name"], "names": names(d)}
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    if box.width <= 0 or box.height <= 0:
        return {"ok": False, "error": "no place on the screen: " + c["name"]}
    x, y = box.x + box.width // 2, box.y + box.height // 2
    clicked = subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if clicked.returncode != 0:
        return {"ok": False, "error": clicked.stderr.decode(errors="replace")}
    return {"ok": True, "at": [x, y]}


def names(d):
    return [[r, n] for r, n, _ in d.elements() if n]


def cmd_names(d, c):
    return {"ok": True, "names": names(d)}


def cmd_pid(d, c):
    return {"ok": True, "pid": d.program.pid}


def cmd_exit(d, c):
    try:
        code = d.program.wait(c.get("timeout", 30))
    except subprocess.TimeoutExpired:
        return {"ok": False, "error": "still running", "names": names(d)}
    return {"ok": True, "exit": code}


COMMANDS = {"wait": cmd_wait, "gone": cmd_gone, "text": cmd_text, "description": cmd_description, "type": cmd_type,
            "press": cmd_press, "click": cmd_click, "focus": cmd_focus, "names": cmd_names, "pid": cmd_pid,
            "exit": cmd_exit}


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    launcher = start_bus()
    program = start_program(sys.argv[1:])
    driver = Driver(program)
    print(json.dumps({"ok": True, "ready": True, "pid": program.pid}), flush=True)
    try:
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                command = json.loads(line)
                if command.get("cmd") == "quit":
                    break
                handler = COMMANDS.get(command.get("cmd"))
                reply = handler(driver, command) if handler else {"ok": False, "error": "unknown command"}
            except Exception as e:  # one bad command never ends the session
                reply = {"ok": False, "error": repr(e)}
            print(json.dumps(reply), flush=True)
    finally:
        if program.poll() is None:
            program.terminate()
            try:
                program.wait(5)
            except subprocess.TimeoutExpired:
                program.kill()
        launcher.terminate()
    print(json.dumps({"ok": True, "exit": program.returncode}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
