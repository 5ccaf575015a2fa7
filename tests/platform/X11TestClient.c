/* A small X11 program for the desktop tests: one top-level window whose class, title and
 * colour the test chooses. Usage:
 *   zelvan_x11_test_client CLASS TITLE [--no-pid] [--at X Y W H RRGGBB]
 * With --at the window is override-redirect at that place, filled with the colour.
 * Prints "ready <window id>" once the window is mapped and asked to be active, then waits
 * until its standard input closes. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

static xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
}

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const char* cls = argv[1];
    const char* title = argv[2];
    int setPid = 1, placed = 0, x = 0, y = 0, w = 320, h = 200;
    uint32_t colour = 0x808080;
    for (int i = 3; i < argc; ++i) {
        if (!strcmp(argv[i], "--no-pid"))
            setPid = 0;
        else if (!strcmp(argv[i], "--at") && i + 5 < argc) {
            placed = 1;
            x = atoi(argv[i + 1]);
            y = atoi(argv[i + 2]);
            w = atoi(argv[i + 3]);
            h = atoi(argv[i + 4]);
            colour = (uint32_t)strtoul(argv[i + 5], NULL, 16);
            i += 5;
        }
    }
    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c))
        return 1;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t win = xcb_generate_id(c);
    uint32_t values[2] = {colour, (uint32_t)placed};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, (int16_t)x, (int16_t)y, (uint16_t)w, (uint16_t)h,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    /* WM_CLASS is "instance\0class\0". */
    size_t cl = strlen(cls);
    char* wmClass = malloc(2 * cl + 2);
    memcpy(wmClass, cls, cl + 1);
    memcpy(wmClass + cl + 1, cls, cl + 1);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        (uint32_t)(2 * cl + 2), wmClass);
    free(wmClass);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                        (uint32_t)strlen(title), title);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        (uint32_t)strlen(title), title);
    if (setPid) {
        uint32_t pid = (uint32_t)getpid();
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                            &pid);
    }
    xcb_map_window(c, win);
    if (!placed) {
        /* Ask the window manager to make it the active window. */
        xcb_client_message_event_t ev;
        memset(&ev, 0, sizeof ev);
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = win;
        ev.type = atom(c, "_NET_ACTIVE_WINDOW");
        ev.data.data32[0] = 2;
        ev.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, s->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       (const char*)&ev);
    }
    xcb_clear_area(c, 0, win, 0, 0, 0, 0);
    xcb_flush(c);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL)); /* round trip: all is on the server */
    printf("ready %u\n", win);
    fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
        xcb_clear_area(c, 0, win, 0, 0, 0, 0);
        xcb_flush(c);
    }
    xcb_disconnect(c);
    return 0;
}
