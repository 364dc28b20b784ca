#!/usr/bin/python3
"""Stand-ins for the desktop services the collaboration tray talks to, on the session bus of
DBUS_SESSION_BUS_ADDRESS, and small clients for its tests.

  desktopPeers.py serve --record FILE [--watcher] [--notifications]
      --watcher: owns org.kde.StatusNotifierWatcher and records "item <service> <path>" for each
      registered item; --notifications: owns org.freedesktop.Notifications and records
      "notify <app>\\t<summary>\\t<body>\\t<icon>" for each Notify. Prints "READY" once the
      names are owned, then serves until killed.
  desktopPeers.py click SERVICE PATH LABEL
      Reads the item's menu (com.canonical.dbusmenu) and sends "clicked" to the entry of that
      label; prints the entry's id.
  desktopPeers.py accessible APP
      Prints the accessible tree of the application APP through AT-SPI, one line per object:
      indentation, role, name in brackets, the states showing, sensitive, checked, and for text
      objects their text after "text=".
  desktopPeers.py locate APP ROLE NAME [INDEX]
      Prints "x y width height" on the screen of the INDEX-th (default 0) showing object of that
      role and name ("*": any name), or "none".
  desktopPeers.py mailto FILE
      Decodes the mailto URI in the file: "to ADDRESS" for the address and each "to" field, then
      every other field as "NAME VALUE", with line ends (CRLF or LF) written "|" and tabs "~".
  desktopPeers.py colour FILE R G B [TOLERANCE]
      Prints how many pixels of the picture are within TOLERANCE (default 12) of the colour.
"""
import sys


def serve(args):
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    record = open(args.record, "a", buffering=1)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = []

    class Watcher(dbus.service.Object):
        IFACE = "org.kde.StatusNotifierWatcher"

        def __init__(self):
            dbus.service.Object.__init__(self, bus, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method(IFACE, in_signature="s", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            path = "/StatusNotifierItem"
            if service.startswith("/"):
                path, service = service, sender
            self.items.append("%s%s" % (service, path))
            record.write("item %s %s\n" % (service, path))
            self.StatusNotifierItemRegistered(service)

        @dbus.service.method(IFACE, in_signature="s")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(IFACE, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, prop):
            return self.GetAll(interface)[prop]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                    "IsStatusNotifierHostRegistered": True,
                    "ProtocolVersion": dbus.Int32(0)}

    class Notifications(dbus.service.Object):
        IFACE = "org.freedesktop.Notifications"

        def __init__(self):
            dbus.service.Object.__init__(self, bus, "/org/freedesktop/Notifications")
            self.last = 0

        @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
            self.last += 1
            record.write("notify %s\t%s\t%s\t%s\n" % (app, summary, body, icon))
            return self.last

        @dbus.service.method(IFACE, out_signature="as")
        def GetCapabilities(self):
            return ["body", "body-markup"]

        @dbus.service.method(IFACE, out_signature="ssss")
        def GetServerInformation(self):
            return ("desktopPeers", "test", "1", "1.2")

        @dbus.service.method(IFACE, in_signature="u")
        def CloseNotification(self, id):
            pass

    if args.watcher:
        keep.append(dbus.service.BusName("org.kde.StatusNotifierWatcher", bus))
        keep.append(Watcher())
    if args.notifications:
        keep.append(dbus.service.BusName("org.freedesktop.Notifications", bus))
        keep.append(Notifications())
    print("READY", flush=True)
    GLib.MainLoop().run()


def click(args):
    import dbus
    bus = dbus.SessionBus()
    item = bus.get_object(args.service, args.path)
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu",
                         dbus_interface=dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(args.service, menu_path), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, ["label"])

    def find(node):
        ident, props, children = node
        if props.get("label", "") == args.label:
            return ident
        for child in children:
            found = find(child)
            if found is not None:
                return found
        return None

    ident = find(layout)
    if ident is None:
        print("no entry %r" % args.label)
        return 1
    menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
    print(int(ident))
    return 0


def accessible(args):
    import pyatspi
    wanted = {pyatspi.STATE_SHOWING: "showing", pyatspi.STATE_SENSITIVE: "sensitive",
              pyatspi.STATE_CHECKED: "checked"}

    def walk(node, depth):
        try:
            states = node.getState()
            shown = [word for state, word in wanted.items() if states.contains(state)]
            if node.getRoleName() == "text":
                shown.append("text=" + node.queryText().getText(0, -1))
            print("%s%s [%s] %s" % ("  " * depth, node.getRoleName(), node.name,
                                     " ".join(shown)))
            for i in range(node.childCount):
                walk(node.getChildAtIndex(i), depth + 1)
        except Exception as error:  # an object that went away meanwhile
            print("%s<gone: %s>" % ("  " * depth, error))

    app = application(pyatspi, args.app)
    if app is None:
        print("no application %r" % args.app)
        return 1
    walk(app, 0)
    return 0


def application(pyatspi, name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def locate(args):
    import pyatspi
    app = application(pyatspi, args.app)
    found = []

    def walk(node):
        try:
            showing = node.getState().contains(pyatspi.STATE_SHOWING)
            if (showing and node.getRoleName() == args.role and
                    (args.name == "*" or node.name == args.name)):
                found.append(node)
            for i in range(node.childCount):
                walk(node.getChildAtIndex(i))
        except Exception:
            pass

    if app is not None:
        walk(app)
    if len(found) <= args.index:
        print("none")
        return 1
    box = found[args.index].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    print("%d %d %d %d" % (box.x, box.y, box.width, box.height))
    return 0


def colour(args):
    from PIL import Image
    im = Image.open(args.file).convert("RGB")
    want = (args.r, args.g, args.b)
    count = sum(1 for pixel in im.getdata()
                if all(abs(pixel[i] - want[i]) <= args.tolerance for i in range(3)))
    print(count)
    return 0


def mailto(args):
    from urllib.parse import parse_qsl, unquote
    uri = open(args.file).read().strip()
    address, _, query = uri[len("mailto:"):].partition("?")
    print("to", unquote(address))
    for name, value in parse_qsl(query):
        # Mail composers take CRLF line ends; xdg-email writes them.
        print(name, value.replace("\r\n", "\n").replace("\n", "|").replace("\t", "~"))
    return 0


def main():
    import argparse
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    s = commands.add_parser("serve")
    s.add_argument("--record", required=True)
    s.add_argument("--watcher", action="store_true")
    s.add_argument("--notifications", action="store_true")
    c = commands.add_parser("click")
    c.add_argument("service")
    c.add_argument("path")
    c.add_argument("label")
    a = commands.add_parser("accessible")
    a.add_argument("app")
    lo = commands.add_parser("locate")
    lo.add_argument("app")
    lo.add_argument("role")
    lo.add_argument("name")
    lo.add_argument("index", type=int, nargs="?", default=0)
    co = commands.add_parser("colour")
    co.add_argument("file")
    co.add_argument("r", type=int)
    co.add_argument("g", type=int)
    co.add_argument("b", type=int)
    co.add_argument("tolerance", type=int, nargs="?", default=12)
    m = commands.add_parser("mailto")
    m.add_argument("file")
    args = parser.parse_args()
    run = {"serve": serve, "click": click, "accessible": accessible, "locate": locate,
           "mailto": mailto, "colour": colour}
    return run[args.command](args) or 0


if __name__ == "__main__":
    sys.exit(main())
