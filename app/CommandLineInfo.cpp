/*
 * Scans the arguments for --version, --help or -h and answers the first one found on standard
 * output with exit status 0. Any other argument is passed over, and when none of these appears the
 * result is empty and start-up continues.
 */
#include "CommandLineInfo.h"

#include "core/GlobalConstants.h"

#include <cstdio>
#include <cstring>

namespace zelvan {

std::optional<int> answerInformationRequest(int argc, char** argv) {
    // Starts at 1 because argv[0] is the program itself; the first match wins, so "zelvan --help
    // --version" prints the help text.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("zelvan %s\n", GlobalConstants::appVersion().toUtf8().constData());
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "usage: zelvan [zelvan:LINK]\n"
                "  Starts the exam client; a zelvan: link (from a learning platform or an invitation)\n"
                "  opens its exam or its login. Without a link the login screen asks for the event code.\n"
                "  --version  prints the version\n"
                "  --help     prints this text\n"
                "Settings come from the environment: ZELVAN_SERVICE_URL, ZELVAN_MQTT_HOST, "
                "ZELVAN_MQTT_PORT,\n"
                "ZELVAN_MQTT_IDENTITY, ZELVAN_MQTT_PASSPHRASE, ZELVAN_MQTT_ROOT_CA, ZELVAN_CAMERA,\n"
                "ZELVAN_MICROPHONE.\n");
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace zelvan
