/*
 * Registers a five-step quiz flow on the HTTP server. An auto-login redirects to a quiz page,
 * which links to an attempt form, whose POST redirects to a review page. Every handler first
 * records the request in the index under the server's mutex, so refused requests are indexed too.
 * Only then does it check its numeric parameter, answering 403 or 400 when that is missing or not
 * digits.
 */
#include "LmsStandIn.h"
#include "Http.h"

#include <mutex>
#include <optional>
#include <regex>
#include <string>

namespace zelvan::examserver {

void lms(httplib::Server& http, Server& s) {
    // Wraps a title and body into a minimal UTF-8 HTML page, with the title repeated as the
    // heading.
    auto page = [](httplib::Response& res, const std::string& title, const std::string& body) {
        res.set_content("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
                            "</title></head><body><h1>" + title + "</h1>" + body + "</body></html>",
                        "text/html; charset=utf-8");
    };
    auto digits = [](const httplib::Request& req, const char* key) -> std::optional<std::string> {
        std::string v = req.get_param_value(key);
        // Only one to nine digits pass, so an empty, signed or longer value is refused and an
        // accepted value can be placed into URLs and HTML as it is.
        static const std::regex re("^[0-9]{1,9}$");
        if (!std::regex_match(v, re)) return std::nullopt;
        return v;
    };
    // Captures s by reference and is copied into each handler, so s must outlive the registered
    // routes.
    auto visit = [&s](const httplib::Request& req, const std::string& route) {
        std::lock_guard lock(s.mutex_);
        s.record(req, route);
    };
    http.Get("/lms/availability/condition/zelvan/autologin.php",
             [visit, digits](const httplib::Request& req, httplib::Response& res) {
                 visit(req, "lms/availability/condition/zelvan/autologin.php");
                 auto cmid = digits(req, "cmid");
                 // Any non-empty key is accepted; its value is not examined.
                 if (req.get_param_value("key").empty() || !cmid) {
                     sendError(res, 403, "the auto-login needs \"key\" and a numeric \"cmid\"");
                     return;
                 }
                 res.set_redirect("/lms/mod/quiz/view.php?id=" + *cmid);
             });
    http.Get("/lms/mod/quiz/view.php", [visit, digits, page](const httplib::Request& req, httplib::Response& res) {
        visit(req, "lms/mod/quiz/view.php");
        auto id = digits(req, "id");
        if (!id) {
            sendError(res, 400, "numeric \"id\" required");
            return;
        }
        // The attempt number is the quiz id with "01" appended, so id=42 links to
        // attempt=4201&cmid=42.
        page(res, "Quiz " + *id, "<p>Time limit applies.</p><a id=\"start\" href=\"/lms/mod/quiz/attempt.php?attempt=" + *id +
                                     "01&amp;cmid=" + *id + "\">Attempt quiz now</a>");
    });
    http.Get("/lms/mod/quiz/attempt.php", [visit, digits, page](const httplib::Request& req, httplib::Response& res) {
        visit(req, "lms/mod/quiz/attempt.php");
        auto attempt = digits(req, "attempt");
        if (!attempt) {
            sendError(res, 400, "numeric \"attempt\" required");
            return;
        }
        page(res, "Attempt " + *attempt,
             "<form method=\"post\" action=\"/lms/mod/quiz/processattempt.php?attempt=" + *attempt +
                 "\"><p>2 + 2 = ?</p><input name=\"q1\"><button type=\"submit\">Finish attempt</button></form>");
    });
    http.Post("/lms/mod/quiz/processattempt.php", [visit, digits](const httplib::Request& req, httplib::Response& res) {
        visit(req, "lms/mod/quiz/processattempt.php");
        auto attempt = digits(req, "attempt");
        if (!attempt) {
            sendError(res, 400, "numeric \"attempt\" required");
            return;
        }
        // Status 303 makes the browser follow with a GET, which is the only method the review
        // route is registered for.
        res.set_redirect("/lms/mod/quiz/review.php?attempt=" + *attempt, 303);
    });
    http.Get("/lms/mod/quiz/review.php", [visit, digits, page](const httplib::Request& req, httplib::Response& res) {
        visit(req, "lms/mod/quiz/review.php");
        auto attempt = digits(req, "attempt");
        if (!attempt) {
            sendError(res, 400, "numeric \"attempt\" required");
            return;
        }
        page(res, "Review of attempt " + *attempt, "<p>Your answers were submitted.</p>");
    });
}

}  // namespace zelvan::examserver
