#!/usr/bin/python3
"""A stand-in accounts service on the system bus (python3-dbus): the user object of one uid
whose Properties.Get answers from a table; a property missing from the table is answered with
a D-Bus error. SetSession and SetXSession are answered (the method names listed under
"refuse" with an error) and, with RECORD, appended to that file as "Method path value" lines.
It prints READY once its name is owned.

    accountsStandIn.py UID '{"Session": null, "XSession": "zz", "refuse": ["SetSession"]}' [RECORD]
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

USER_INTERFACE = "org.freedesktop.Accounts.User"


class User(dbus.service.Object):
    def __init__(self, bus, path, table, record):
        super().__init__(bus, path)
        self.path = path
        self.table = table
        self.record = record

    def store(self, method, value):
        if self.record:
            with open(self.record, "a") as f:
                f.write("%s %s %s\n" % (method, self.path, value))
        if method in self.table.get("refuse", []):
            raise dbus.exceptions.DBusException("refused",
                                                name="org.freedesktop.DBus.Error.AccessDenied")

    @dbus.service.method(USER_INTERFACE, in_signature="s", out_signature="")
    def SetSession(self, value):
        self.store("SetSession", value)

    @dbus.service.method(USER_INTERFACE, in_signature="s", out_signature="")
    def SetXSession(self, value):
        self.store("SetXSession", value)

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss",
                         out_signature="v")
    def Get(self, interface, name):
        value = self.table.get(name) if interface == USER_INTERFACE else None
        if value is None:
            raise dbus.exceptions.DBusException("no property %s" % name,
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        return dbus.String(value)


def main():
    uid, table = int(sys.argv[1]), json.loads(sys.argv[2])
    record = sys.argv[3] if len(sys.argv) > 3 else None
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name = dbus.service.BusName("org.freedesktop.Accounts", bus)
    User(bus, "/org/freedesktop/Accounts/User%d" % uid, table, record)
    print("READY", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
