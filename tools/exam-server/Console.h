#pragma once
// The instructor console of the local exam server: a bundled web page at /console/ and its small
// JSON API. The page reads what arrived through the admin API (students, uploads, admission
// requests) and the live state the clients publish on the broker through /console/api/state; it
// acts on students through /console/api/send, which publishes the instructor's messages on the
// broker with the instructor's own client certificate. Without broker options the page still
// shows what reached the server, and sending answers that no broker is configured.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zelvan::examserver {

struct ConsoleOptions {
    std::string brokerHost = "127.0.0.1";
    int brokerPort = 0;  // 0: no broker
    std::string brokerCA;
    std::string brokerCert;
    std::string brokerKey;

    // Takes one console option from the command line (value() reads the option's value); false
    // when arg is not a console option.
    bool take(const std::string& arg, const std::function<std::string()>& value);
    // Empty when the options are usable, else what is wrong.
    std::string problem() const;
    static const char* usage();
};

class Console {
public:
    Console(httplib::Server& http, std::filesystem::path data, ConsoleOptions options);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // The line printed at start: where the console is and whether it reaches a broker.
    std::string announcement(const std::string& base) const;

    // The payload and topic the console publishes for one instructor action. Throws
    // std::invalid_argument with the reason when the request is not acceptable.
    struct Outbound {
        std::string topic;
        std::string payload;
    };
    static Outbound outbound(const nlohmann::json& request);

    class Broker;

private:
    void routes(httplib::Server& http);

    std::filesystem::path uploads_;
    ConsoleOptions options_;
    std::unique_ptr<Broker> broker_;
};

}  // namespace zelvan::examserver
