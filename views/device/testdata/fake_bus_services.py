#!/usr/bin/python3
# Fake bus services for tests, run under dbus-run-session: "logind" answers
# Inhibit with a descriptor and notes when it is let go; "notifications" is a
# notification server that notes Notify and CloseNotification and, asked by
# the test through test.Control.Invoke, emits ActionInvoked. Every call is one
# JSON line in <folder>/calls.jsonl; <folder>/address holds the bus address
# once the service's name is taken.
import ctypes
import json
import os
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

mode, folder = sys.argv[1], sys.argv[2]
# Gone with dbus-run-session, which is gone with the test.
ctypes.CDLL(None).prctl(1, signal.SIGTERM)
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
record = open(os.path.join(folder, 'calls.jsonl'), 'a', buffering=1)


def note(entry):
    record.write(json.dumps(entry) + '\n')


class Logind(dbus.service.Object):
    @dbus.service.method('org.freedesktop.login1.Manager', in_signature='ssss', out_signature='h')
    def Inhibit(self, what, who, why, how):
        note({'call': 'Inhibit', 'what': str(what), 'who': str(who), 'why': str(why), 'mode': str(how)})
        readable, writable = os.pipe()

        def released(fd, condition):
            note({'call': 'released', 'who': str(who)})
            os.close(fd)
            return False

        GLib.io_add_watch(readable, GLib.IO_HUP | GLib.IO_ERR, released)
        handed = dbus.types.UnixFd(writable)
        os.close(writable)
        return handed


class Notifications(dbus.service.Object):
    next_id = 1

    @dbus.service.method('org.freedesktop.Notifications', in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        number = Notifications.next_id
        Notifications.next_id += 1
        note({'call': 'Notify', 'id': number, 'app': str(app_name), 'summary': str(summary), 'body': str(body),
              'actions': [str(a) for a in actions]})
        return dbus.UInt32(number)

    @dbus.service.method('org.freedesktop.Notifications', in_signature='u')
    def CloseNotification(self, number):
        note({'call': 'CloseNotification', 'id': int(number)})
        self.NotificationClosed(number, dbus.UInt32(3))

    @dbus.service.method('org.freedesktop.Notifications', out_signature='as')
    def GetCapabilities(self):
        return ['actions', 'body']

    @dbus.service.method('org.freedesktop.Notifications', out_signature='ssss')
    def GetServerInformation(self):
        return ('fake', 'tests', '1', '1.2')

    @dbus.service.signal('org.freedesktop.Notifications', signature='us')
    def ActionInvoked(self, number, key):
        pass

    @dbus.service.signal('org.freedesktop.Notifications', signature='uu')
    def NotificationClosed(self, number, reason):
        pass

    @dbus.service.method('test.Control', in_signature='us')
    def Invoke(self, number, key):
        self.ActionInvoked(number, key)


if mode == 'logind':
    name = dbus.service.BusName('org.freedesktop.login1', bus)
    service = Logind(bus, '/org/freedesktop/login1')
else:
    name = dbus.service.BusName('org.freedesktop.Notifications', bus)
    service = Notifications(bus, '/org/freedesktop/Notifications')

with open(os.path.join(folder, 'pid'), 'w') as out:
    out.write(str(os.getpid()))
with open(os.path.join(folder, 'address.tmp'), 'w') as out:
    out.write(os.environ['DBUS_SESSION_BUS_ADDRESS'])
os.rename(os.path.join(folder, 'address.tmp'), os.path.join(folder, 'address'))
GLib.MainLoop().run()
