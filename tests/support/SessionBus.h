#pragma once
// The configuration of a private session bus for tests: it listens in a folder of the test's own
// and can start only the services found in serviceDir (none when the folder is empty). The
// machine's session configuration would also start whatever its desktop installed (the desktop
// portals, the sound server), which the tests must never reach.
#include <string>

namespace zelvan::test {

inline std::string sessionBusConfigText(const std::string& socketDir, const std::string& serviceDir) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <keep_umask/>\n"
           "  <listen>unix:dir=" + socketDir + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>" + serviceDir + "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "  <limit name=\"reply_timeout\">300000</limit>\n"
           "  <limit name=\"service_start_timeout\">120000</limit>\n"
           "</busconfig>\n";
}

}  // namespace zelvan::test
