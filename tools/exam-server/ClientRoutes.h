#pragma once
// The client routes: which path goes to which answer, and the way every client request passes
// (its body read, upload files straight to disk; recorded in the index; then answered as the
// admin API steered it, or by its handler).

#include "State.h"

#include <httplib.h>

#include <set>
#include <string>

namespace zelvan::examserver {

// Serves every route the client uses on http.
void clientRoutes(httplib::Server& http, Server& server);

// The paths whose multipart bodies go to disk as they arrive (the client's POST routes).
std::set<std::string>& streamedPaths();

}  // namespace zelvan::examserver
