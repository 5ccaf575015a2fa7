#pragma once

#include "State.h"

#include <httplib.h>

namespace zelvan::examserver {

// A minimal LMS for launch links of LMS-style events: the auto-login page, a quiz page, the
// attempt page and the review page, with the URL shapes the lockdown browser looks for.
void lms(httplib::Server& http, Server& s);

}  // namespace zelvan::examserver
