// Tells Zelvan's program monitor which window has focus: its application id (the Wayland app_id,
// the X11 class), its title and its process, and the titles of every window with their
// processes. Exported on the session bus as app.zelvan.FrontWindow by gnome-shell's own
// connection, which Zelvan checks before it believes an answer.
'use strict';

const { Gio, GLib, Meta, Shell } = imports.gi;

const BUS_NAME = 'app.zelvan.FrontWindow';
const OBJECT_PATH = '/app/zelvan/FrontWindow';
const INTERFACE = `
<node>
  <interface name="app.zelvan.FrontWindow">
    <method name="GetFocus">
      <arg type="s" name="appId" direction="out"/>
      <arg type="s" name="title" direction="out"/>
      <arg type="u" name="pid" direction="out"/>
    </method>
    <method name="GetWindows">
      <arg type="a(us)" name="windows" direction="out"/>
    </method>
    <signal name="FocusChanged">
      <arg type="s" name="appId"/>
      <arg type="s" name="title"/>
      <arg type="u" name="pid"/>
    </signal>
  </interface>
</node>`;

function appIdOf(window) {
    const wmClass = window.get_wm_class();
    if (wmClass)
        return wmClass;
    const app = Shell.WindowTracker.get_default().get_window_app(window);
    const id = app ? app.get_id() : '';
    if (!id || id.startsWith('window:'))
        return '';
    return id.endsWith('.desktop') ? id.slice(0, -'.desktop'.length) : id;
}

function describe(window) {
    if (!window)
        return ['', '', 0];
    const pid = window.get_pid();
    return [appIdOf(window), window.get_title() || '', pid > 0 ? pid : 0];
}

class FrontWindow {
    enable() {
        this._dbus = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._dbus.export(Gio.DBus.session, OBJECT_PATH);
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
        this._window = null;
        this._titleId = 0;
        this._focusId = global.display.connect('notify::focus-window', () => this._focusChanged());
        this._focusChanged();
    }

    disable() {
        global.display.disconnect(this._focusId);
        this._watch(null);
        Gio.bus_unown_name(this._nameId);
        this._dbus.unexport();
        this._dbus = null;
    }

    _watch(window) {
        if (this._window && this._titleId)
            this._window.disconnect(this._titleId);
        this._window = window;
        this._titleId = window ? window.connect('notify::title', () => this._emit()) : 0;
    }

    _focusChanged() {
        this._watch(global.display.focus_window);
        this._emit();
    }

    _emit() {
        if (this._dbus)
            this._dbus.emit_signal('FocusChanged', new GLib.Variant('(ssu)', describe(this._window)));
    }

    GetFocus() {
        return describe(global.display.focus_window);
    }

    GetWindows() {
        return global.get_window_actors()
            .map(actor => actor.meta_window)
            .filter(window => window && !window.is_override_redirect() &&
                    window.get_window_type() !== Meta.WindowType.DESKTOP)
            .map(window => [Math.max(0, window.get_pid()), window.get_title() || '']);
    }
}

function init() {
    return new FrontWindow();
}
