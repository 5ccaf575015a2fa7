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
    {"cmd": "type", "name": N, "text": T}                    -> sets the text of an editable field
    {"cmd": "press", "name": N}                              -> runs the element's first action
    {"cmd": "names"}                                         -> {"ok": true, "names": [[role, name], ...]}
    {"cmd": "pid"}                                           -> {"ok": true, "pid": ...}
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

import pyatspi


def start_bus():
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The launcher publishes the bus address on the session bus; wait until it answers.
    deadline = time.time() + 15
    while time.time() < deadline:
        probe = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                                "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            return launcher
        time.sleep(0.1)
    raise RuntimeError("the accessibility bus did not start")


def start_program(argv):
    env = dict(os.environ)
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    env["QT_ACCESSIBILITY"] = "1"
    out = open(os.environ.get("ATSPI_DRIVER_STDOUT", os.devnull), "wb")
    err = open(os.environ.get("ATSPI_DRIVER_STDERR", os.devnull), "wb")
    return subprocess.Popen(argv, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)


class Driver:
    def __init__(self, program):
        self.program = program

    def application(self):
        desktop = pyatspi.Registry.getDesktop(0)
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


def cmd_wait(d, c):
    node = d.wait_for(lambda: d.find(c["name"], c.get("role")), c.get("timeout", 30))
    if node is None:
        return {"ok": False, "error": "not found: " + c["name"], "names": names(d)}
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


def names(d):
    return [[r, n] for r, n, _ in d.elements() if n]


def cmd_names(d, c):
    return {"ok": True, "names": names(d)}


def cmd_pid(d, c):
    return {"ok": True, "pid": d.program.pid}


COMMANDS = {"wait": cmd_wait, "gone": cmd_gone, "text": cmd_text, "type": cmd_type,
            "press": cmd_press, "names": cmd_names, "pid": cmd_pid}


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
