/* exported init */
// The test harness's view into a headless gnome-shell (tests only): the windows and outputs as the
// shell knows them, a keyboard of its own (a virtual input device of the seat, the path a real
// keyboard takes), pictures of the stage, and the shell's own shortcut actions that ran. Served on
// the session bus as org.zelvan.TestDesktop once the shell has started and its overview is closed.
const {Clutter, Gio, GLib, Meta, Shell, St} = imports.gi;
const Main = imports.ui.main;
const SwitcherPopup = imports.ui.switcherPopup;

const BUS_NAME = 'org.zelvan.TestDesktop';
const OBJECT_PATH = '/org/zelvan/TestDesktop';
const IFACE = `<node>
  <interface name="org.zelvan.TestDesktop">
    <method name="Windows"><arg type="s" direction="out"/></method>
    <method name="Outputs"><arg type="s" direction="out"/></method>
    <method name="Shortcuts"><arg type="as" direction="out"/></method>
    <method name="Focus"><arg type="i" name="pid" direction="in"/><arg type="b" direction="out"/></method>
    <method name="AnswerDialog"><arg type="s" name="button" direction="in"/><arg type="b" direction="out"/></method>
    <method name="Environment"><arg type="s" name="name" direction="in"/><arg type="s" direction="out"/></method>
    <method name="PressKeys"><arg type="as" name="keys" direction="in"/><arg type="b" direction="out"/></method>
    <method name="TypeText"><arg type="s" name="text" direction="in"/><arg type="b" direction="out"/></method>
    <method name="Screenshot">
      <arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/>
      <arg type="i" name="width" direction="in"/><arg type="i" name="height" direction="in"/>
      <arg type="s" name="path" direction="in"/><arg type="b" direction="out"/>
    </method>
  </interface>
</node>`;

// The shell's shortcut actions watched here, by the name of their key binding.
const SWITCHERS = ['switch-applications', 'switch-applications-backward', 'switch-windows',
    'switch-windows-backward', 'switch-group', 'switch-group-backward', 'cycle-windows',
    'cycle-windows-backward', 'cycle-group', 'cycle-group-backward'];
const WINDOW_ACTIONS = {
    'close': w => w.delete(global.get_current_time()),
    'minimize': w => w.can_minimize() && w.minimize(),
    'toggle-fullscreen': w => (w.is_fullscreen() ? w.unmake_fullscreen() : w.make_fullscreen()),
    'toggle-maximized': w => (w.get_maximized() ? w.unmaximize(Meta.MaximizeFlags.BOTH)
        : w.maximize(Meta.MaximizeFlags.BOTH)),
    'unmaximize': w => w.get_maximized() && w.unmaximize(Meta.MaximizeFlags.BOTH),
    'show-desktop': () => global.get_window_actors().map(a => a.meta_window)
        .filter(w => w.can_minimize()).forEach(w => w.minimize()),
};
const LISTED_TYPES = [Meta.WindowType.NORMAL, Meta.WindowType.DIALOG, Meta.WindowType.MODAL_DIALOG,
    Meta.WindowType.UTILITY];

class TestDesktop {
    enable() {
        this._shortcuts = [];
        this._modals = [];
        this._signals = [];
        this._keyboard = Clutter.get_default_backend().get_default_seat()
            .create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
        // Closes each batch of keys sent (see _send).
        this._pointer = Clutter.get_default_backend().get_default_seat()
            .create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
        this._watch(Main.overview, 'showing', () => this._shortcuts.push('overview'));
        for (const name of SWITCHERS) {
            Meta.keybindings_set_custom_handler(name, (display, window, binding) => {
                this._shortcuts.push(name);
                Main.wm._startSwitcher(display, window, binding);
            });
        }
        for (const [name, action] of Object.entries(WINDOW_ACTIONS)) {
            Meta.keybindings_set_custom_handler(name, (display, window) => {
                this._shortcuts.push(name);
                if (window)
                    action(window);
            });
        }
        // Whatever else takes the keyboard (the run dialog, the screenshot tool, the window menu).
        this._pushModal = Main.pushModal;
        Main.pushModal = (actor, params) => {
            // (The overview, reported as it shows, takes the whole stage; the window switchers
            // are reported by their key binding.)
            if (actor !== global.stage && !(actor instanceof SwitcherPopup.SwitcherPopup)) {
                this._shortcuts.push(`modal:${actor.constructor.name}`);
                this._modals.push(actor);
            }
            return this._pushModal(actor, params);
        };
        if (Main.layoutManager._startingUp)
            this._watch(Main.layoutManager, 'startup-complete', () => this._afterStartup());
        else
            this._afterStartup();
    }

    disable() {
        for (const [object, id] of this._signals)
            object.disconnect(id);
        this._signals = [];
        if (this._pushModal)
            Main.pushModal = this._pushModal;
        if (this._nameId)
            Gio.bus_unown_name(this._nameId);
        if (this._dbus)
            this._dbus.unexport();
        this._nameId = this._dbus = null;
    }

    _watch(object, signal, callback) {
        this._signals.push([object, object.connect(signal, callback)]);
    }

    // The shell opens its overview when it starts; the bus name shows once it has closed again.
    _afterStartup() {
        const serve = () => {
            this._dbus = Gio.DBusExportedObject.wrapJSObject(IFACE, this);
            this._dbus.export(Gio.DBus.session, OBJECT_PATH);
            this._nameId = Gio.bus_own_name(Gio.BusType.SESSION, BUS_NAME, Gio.BusNameOwnerFlags.NONE,
                null, null, null);
        };
        this._shortcuts = [];
        if (!Main.overview.visible) {
            serve();
            return;
        }
        const id = Main.overview.connect('hidden', () => {
            Main.overview.disconnect(id);
            this._shortcuts = [];
            serve();
        });
        Main.overview.hide();
    }

    _outputNames() {
        const manager = Meta.MonitorManager.get();
        const names = [];
        for (let i = 0; i < 16; i++) {
            const index = manager.get_monitor_for_connector(`Meta-${i}`);
            if (index >= 0)
                names[index] = `Meta-${i}`;
        }
        return names;
    }

    Windows() {
        const names = this._outputNames();
        const focus = global.display.focus_window;
        const windows = global.get_window_actors().map(a => a.meta_window)
            .filter(w => !w.is_override_redirect() && LISTED_TYPES.includes(w.get_window_type()))
            .map(w => {
                const r = w.get_frame_rect();
                return {
                    appId: w.get_wm_class() || '',
                    title: w.get_title() || '',
                    pid: w.get_pid(),
                    focused: w === focus,
                    fullscreen: w.is_fullscreen(),
                    minimized: w.minimized,
                    x11: w.get_client_type() === Meta.WindowClientType.X11,
                    rect: [r.x, r.y, r.width, r.height],
                    output: names[w.get_monitor()] || `${w.get_monitor()}`,
                };
            });
        return JSON.stringify(windows);
    }

    Outputs() {
        const names = this._outputNames();
        const outputs = [];
        for (let i = 0; i < global.display.get_n_monitors(); i++) {
            const r = global.display.get_monitor_geometry(i);
            outputs.push({name: names[i] || `${i}`, rect: [r.x, r.y, r.width, r.height]});
        }
        return JSON.stringify(outputs);
    }

    Shortcuts() {
        return this._shortcuts;
    }

    // Clicks the button of that label in the newest open modal dialog that has one, as the
    // student would.
    AnswerDialog(label) {
        const find = actor => {
            if (actor instanceof St.Button && actor.label === label && actor.mapped)
                return actor;
            for (const child of actor.get_children()) {
                const found = find(child);
                if (found)
                    return found;
            }
            return null;
        };
        for (const modal of [...this._modals].reverse()) {
            const button = modal.mapped ? find(modal) : null;
            if (button) {
                button.emit('clicked', 1);
                return true;
            }
        }
        return false;
    }

    // Gives the focus to a window of the process, as a click on it would.
    Focus(pid) {
        const window = global.get_window_actors().map(a => a.meta_window)
            .find(w => w.get_pid() === pid && LISTED_TYPES.includes(w.get_window_type()));
        if (!window)
            return false;
        window.activate(global.get_current_time());
        return true;
    }

    // The shell's own environment (the X display and its authority it gives X11 clients).
    Environment(name) {
        return GLib.getenv(name) || '';
    }

    // Sends the key events and answers once the shell has handled them all. The pointer's
    // motion to where it is goes last, through the same queue of input events, and unlike a key
    // it always reaches the shell's event filters: seen there, the keys before it were handled
    // (by the shell, or sent on to the window with focus).
    _send(events, invocation) {
        let filterId = 0, timeoutId = 0;
        const answer = () => {
            if (!filterId)
                return;
            Clutter.Event.remove_filter(filterId);
            filterId = 0;
            if (timeoutId)
                GLib.source_remove(timeoutId);
            GLib.idle_add(GLib.PRIORITY_LOW, () => {
                invocation.return_value(new GLib.Variant('(b)', [true]));
                return GLib.SOURCE_REMOVE;
            });
        };
        filterId = Clutter.Event.add_filter(null, event => {
            if (event.type() === Clutter.EventType.MOTION)
                answer();
            return Clutter.EVENT_PROPAGATE;
        });
        // Answered all the same when the motion is not seen (logged).
        timeoutId = GLib.timeout_add(GLib.PRIORITY_DEFAULT, 5000, () => {
            timeoutId = 0;
            log('test desktop: the closing motion was not seen');
            answer();
            return GLib.SOURCE_REMOVE;
        });
        for (const [keyval, pressed] of events) {
            this._keyboard.notify_keyval(GLib.get_monotonic_time(), keyval,
                pressed ? Clutter.KeyState.PRESSED : Clutter.KeyState.RELEASED);
        }
        const [x, y] = global.get_pointer();
        this._pointer.notify_absolute_motion(GLib.get_monotonic_time(), x, y);
    }

    // Key names as Clutter spells them (Super_L, Alt_L, Tab, F4, t): pressed in order, released
    // in the reverse order.
    PressKeysAsync([keys], invocation) {
        const keyvals = keys.map(k => Clutter[`KEY_${k}`]);
        if (keyvals.length === 0 || keyvals.some(k => k === undefined)) {
            invocation.return_value(new GLib.Variant('(b)', [false]));
            return;
        }
        this._send(keyvals.map(k => [k, true]).concat(keyvals.slice().reverse().map(k => [k, false])),
            invocation);
    }

    TypeTextAsync([text], invocation) {
        const events = [];
        for (const ch of text) {
            const keyval = Clutter.unicode_to_keysym(ch.codePointAt(0));
            events.push([keyval, true], [keyval, false]);
        }
        if (events.length === 0) {
            invocation.return_value(new GLib.Variant('(b)', [true]));
            return;
        }
        this._send(events, invocation);
    }

    async ScreenshotAsync(params, invocation) {
        const [x, y, width, height, path] = params;
        try {
            const file = Gio.File.new_for_path(path);
            const stream = file.replace(null, false, Gio.FileCreateFlags.NONE, null);
            await new Shell.Screenshot().screenshot_area(x, y, width, height, stream);
            stream.close(null);
            invocation.return_value(new GLib.Variant('(b)', [true]));
        } catch (e) {
            logError(e, 'test desktop: no picture');
            invocation.return_value(new GLib.Variant('(b)', [false]));
        }
    }
}

function init() {
    return new TestDesktop();
}
