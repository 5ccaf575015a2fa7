#pragma once
// Helpers every part of the local exam server shares: JSON answers and errors, request values
// read as flags, numbers and UTF-8 text, checksums, times, and the pictures it hands out.

#include <QColor>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvan::examserver {

// A request the server refuses: the status and the error text of the answer.
struct BadRequest {
    int status;
    std::string message;
};

// Answers replace bytes that are not UTF-8 (an error text may quote the request) instead of failing.
std::string serialise(const nlohmann::json& value);
void sendJSON(httplib::Response& res, int status, const nlohmann::json& body);
void sendError(httplib::Response& res, int status, const std::string& message);

// A member read as a flag: true, 1, or the text "true" in any case.
bool flag(const nlohmann::json& object, const char* key);
std::string sha256Hex(const std::string& data);
// A stored file name: letters, digits, ".", "_" and "-" only, no leading dot, at most 80 characters.
std::string safeFileName(const std::string& name);
// Text as valid UTF-8: every byte sequence that is not UTF-8 becomes U+FFFD.
std::string validUTF8(const std::string& s);

// JSON nested deeper than this is refused before it is parsed: copying or writing a deeper value
// recurses once per level and would run out of stack.
constexpr int kMaxJSONDepth = 64;

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings do not count).
int nestingDepth(const std::string& text);
// The JSON text parsed; BadRequest 400 naming what when it is not JSON or nested too deep.
nlohmann::json parseJSON(const std::string& text, const std::string& what);

// Fields and JSON bodies up to this size are kept whole in the index; of a larger one only the
// first kLargePrefix bytes, its size and its SHA-256 (the index lives in memory for the server's life).
constexpr std::size_t kKeptWhole = 64 * 1024;
constexpr std::size_t kLargePrefix = 4 * 1024;

bool isDecimal(const std::string& s);
std::string nowText();
std::int64_t epochSeconds();
// A page-like picture of the given size and colour in format (PNG when the format fails).
std::string pictureBytes(int width, int height, QColor colour, const char* format);
// Replaces "{base}" in every text of a JSON value with the server's base URL.
nlohmann::json withBase(nlohmann::json value, const std::string& base);

}  // namespace zelvan::examserver
