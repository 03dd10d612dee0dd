"""The real program's activity log read as a screen reader on Linux reads it:
through AT-SPI on a private D-Bus session, on a private X display.

Run by ctest under run_under_xvfb.sh and dbus-run-session, with KESTRION_BINARY
naming the program. Exits 77 (skipped) when the AT-SPI bus cannot be started.
"""

import os
import subprocess
import sys
import tempfile
import time

import dbus

SKIPPED = 77
LOG_LINES = ["line %d of the worker" % i for i in range(80)]
# The worker log as the worker writes it on Windows; the text shows LF ends.
LOG_BYTES = "".join(line + "\r\n" for line in LOG_LINES).encode("utf-8")
LOG_TEXT = "".join(line + "\n" for line in LOG_LINES)


# Generous: a sanitizer build on a busy machine with two cores takes its time
# to start and to register with the bus.
WAIT_SECONDS = 120.0


# On a machine busy with other tests the program's connection to the display
# is now and then refused ("could not connect to display", though the display
# takes other clients just before and after) and it ends at once: such a start
# is said and tried again, a few times.
STARTS = 3


class ProgramEnded(AssertionError):
    pass


def wait_for(what, check, seconds=WAIT_SECONDS, program=None):
    end = time.monotonic() + seconds
    while True:
        found = check()
        if found is not None:
            return found
        if program is not None and program.poll() is not None:
            raise ProgramEnded("the program ended with exit code %d while waiting for %s" % (program.returncode, what))
        if time.monotonic() > end:
            raise AssertionError("timed out after %.0f s waiting for %s" % (seconds, what))
        time.sleep(0.2)


def accessibility_bus():
    session = dbus.SessionBus()
    address = session.get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(dbus_interface="org.a11y.Bus")
    return dbus.bus.BusConnection(str(address))


class Node:
    def __init__(self, bus, name, path):
        self.bus = bus
        self.name = name
        self.path = path
        self.object = bus.get_object(name, path)

    def call(self, interface, method, *arguments):
        return getattr(self.object, method)(*arguments, dbus_interface="org.a11y.atspi." + interface)

    def property(self, interface, name):
        return self.object.Get("org.a11y.atspi." + interface, name, dbus_interface="org.freedesktop.DBus.Properties")

    def children(self):
        return [Node(self.bus, str(name), str(path)) for name, path in self.call("Accessible", "GetChildren")]

    def interfaces(self):
        return [str(name) for name in self.call("Accessible", "GetInterfaces")]

    def find(self, wanted, depth=0):
        if wanted(self):
            return self
        if depth > 12:
            return None
        for child in self.children():
            found = child.find(wanted, depth + 1)
            if found is not None:
                return found
        return None


def main():
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        try:
            bus = wait_for("the AT-SPI bus", lambda: try_bus(), 60.0)
        except AssertionError as error:
            print("SKIPPED:", error)
            return SKIPPED
        with tempfile.TemporaryDirectory() as data:
            os.makedirs(os.path.join(data, "logs"))
            with open(os.path.join(data, "logs", "worker.log"), "wb") as log:
                log.write(LOG_BYTES)
            environment = dict(os.environ, KESTRION_DATA_DIR=data, KESTRION_REMOTE_SYNC="0",
                               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
            for start in range(1, STARTS + 1):
                try:
                    return run_program(bus, environment, os.path.join(data, "program-%d.log" % start))
                except ProgramEnded as error:
                    if start == STARTS:
                        raise
                    print("start %d: %s; starting it again" % (start, error))
    finally:
        launcher.terminate()
        launcher.wait(10)


def run_program(bus, environment, output_path):
    with open(output_path, "w+b") as output:
        program = subprocess.Popen([os.environ["KESTRION_BINARY"]], env=environment,
                                   stdout=output, stderr=subprocess.STDOUT)
        try:
            return check(bus, program)
        except AssertionError:
            output.seek(0)
            print("the program's output:\n" + output.read().decode("utf-8", "replace"))
            raise
        finally:
            program.terminate()
            program.wait(10)


def try_bus():
    try:
        return accessibility_bus()
    except dbus.exceptions.DBusException:
        return None


def check(bus, program):
    root = Node(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")

    def application():
        for child in root.children():
            try:
                if int(child.property("Application", "Id")) >= 0 and own_process(bus, child, program.pid):
                    return child
            except dbus.exceptions.DBusException:
                continue
        return None

    app = wait_for("the program on the AT-SPI bus", application, program=program)

    def activity_log():
        node = app.find(lambda n: str(n.property("Accessible", "Name")) == "Activity Log"
                        and "org.a11y.atspi.Text" in n.interfaces())
        # The first tick shows the worker log about a second after start-up.
        if node is not None and str(node.call("Text", "GetText", 0, -1)) == LOG_TEXT:
            return node
        return None

    log = wait_for("the worker log in the activity log", activity_log, program=program)
    failures = []

    def expect(holds, what):
        if not holds:
            failures.append(what)

    expect(int(log.property("Text", "CharacterCount")) == len(LOG_TEXT), "the character count")
    expect(int(log.property("Text", "CaretOffset")) >= 0, "the caret offset")
    expect(str(log.call("Accessible", "GetRoleName")) in ("text", "entry", "editbar"),
           "the role: " + str(log.call("Accessible", "GetRoleName")))
    line = log.call("Text", "GetTextAtOffset", 30, dbus.UInt32(5))  # the line that starts before offset 30
    expect(str(line[0]) == "line 1 of the worker\n", "the second line: %r" % str(line[0]))
    bar = log.find(lambda n: str(n.call("Accessible", "GetRoleName")) == "scroll bar"
                   and "org.a11y.atspi.Value" in n.interfaces()
                   and float(n.property("Value", "MaximumValue")) > 0)
    expect(bar is not None, "a scroll bar that can scroll")
    if bar is not None:
        expect(float(bar.property("Value", "CurrentValue")) == float(bar.property("Value", "MaximumValue")),
               "the end showing after the tick")
    for failure in failures:
        print("FAIL:", failure)
    print("read %d characters, the line at offset 30 %r and the scroll bar at %s of %s" % (
        int(log.property("Text", "CharacterCount")), str(line[0]),
        bar.property("Value", "CurrentValue") if bar else None, bar.property("Value", "MaximumValue") if bar else None))
    return 1 if failures else 0


def own_process(bus, node, pid):
    connection = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    return int(connection.GetConnectionUnixProcessID(node.name, dbus_interface="org.freedesktop.DBus")) == pid


if __name__ == "__main__":
    sys.exit(main())
