#pragma once
// The transport under Network (internal to server/): libcurl's multi interface on the main
// thread's event loop, at most six connections per host, kept alive between requests.

#include "server/Network.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <optional>

namespace zelvan {

class CurlTransport {
public:
    // data, status, headers, transport error, and whether a redirect changed the method (a POST
    // turned into a GET: the body never reached the answering page).
    using Done = std::function<void(QByteArray, std::optional<int>, QList<QPair<QByteArray, QByteArray>>,
                                    std::optional<QString>, bool)>;

    // Sends the request in the session when one of its host's connections is free; until then
    // nothing of it exists (no handle, no open file). Main thread only; done runs there.
    static void submit(const HTTPRequest& request, Network::Session session, Done done);
};

}  // namespace zelvan
