#pragma once
// This application's GNOME Shell extension (resources/gnome-shell/<uuid>), which tells the program
// monitor which window has focus on a GNOME Wayland session. Shipped in the client package under
// share/gnome-shell/extensions; the user enables it, with consent, from the check window.

#include <QString>

namespace zelvan::platform {

inline constexpr char gnomeExtensionUuid[] = "front-window@zelvan.app";
// The bus name the running extension owns on the session bus.
inline constexpr char gnomeFrontWindowService[] = "app.zelvan.FrontWindow";

struct GnomeExtensionStatus {
    bool installed = false;  // gnome-shell knows it (or its files are in an XDG data folder)
    bool enabled = false;    // in the user's enabled extensions (and user extensions not disabled)
    bool running = false;    // answering on the session bus now
    QString detail;          // why not, for the settings step and the log; empty when running
};

// What gnome-shell says of the extension (org.gnome.Shell.Extensions GetExtensionInfo), else what
// the files and the org.gnome.shell settings say.
GnomeExtensionStatus gnomeExtensionStatus();

// Enables the extension for the user: call only after the user agreed. Through gnome-shell
// (org.gnome.Shell.Extensions EnableExtension), else by adding it to org.gnome.shell
// enabled-extensions. False with the reason in *error when neither worked.
bool enableGnomeExtension(QString* error = nullptr);

}  // namespace zelvan::platform
