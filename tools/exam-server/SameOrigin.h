#pragma once
// The one check in front of every route that changes what the server holds or answers (the
// admin API, the console's actions). A web page of any site, open in any browser on this
// machine, may send a POST here; the browser sends it without asking this server first only when
// its body is a form or plain text (or has no type). Such routes therefore require a body type
// that no form can produce, so that a browser has to ask first (and this server never allows
// it), and a request that names another site as its origin is refused outright. Programs such
// as the tests name no origin; the console page names this server.

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvan::examserver {

struct Refusal {
    int status;
    std::string reason;
};

// The media type of a Content-Type header: before any parameter, trimmed, in lower case.
inline std::string mediaType(const std::string& contentType) {
    std::string type = contentType.substr(0, contentType.find(';'));
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    type.erase(type.begin(), std::find_if_not(type.begin(), type.end(), space));
    type.erase(std::find_if_not(type.rbegin(), type.rend(), space).base(), type.end());
    for (auto& c : type) c = char(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

// Nothing when the request may act, else the answer's status and reason. accepted: the body
// types the route takes; none of them may be one a form can send.
inline std::optional<Refusal> foreignRequest(const httplib::Request& req,
                                             const std::vector<std::string_view>& accepted) {
    const std::string type = mediaType(req.get_header_value("Content-Type"));
    if (std::find(accepted.begin(), accepted.end(), type) == accepted.end())
        return Refusal{415, accepted.front() == "application/json" ? "expected a JSON body"
                                                                   : "unexpected body type"};
    const std::string origin = req.get_header_value("Origin");
    const std::string host = req.get_header_value("Host");
    if (!origin.empty() && origin != "http://" + host && origin != "https://" + host)
        return Refusal{403, "requests from other sites are refused"};
    return std::nullopt;
}

}  // namespace zelvan::examserver
