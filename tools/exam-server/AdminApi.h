#pragma once
// The admin API under /admin/, through which tests and testers read what arrived (requests,
// uploads, admission requests, students, events) and steer the server (admission decisions, the
// next answers of a route, companions, the version, events, reference photos, served under
// /photos/). Every admin POST passes the same-origin check first.

#include "State.h"

#include <httplib.h>

namespace zelvan::examserver {

void admin(httplib::Server& http, Server& s);

}  // namespace zelvan::examserver
