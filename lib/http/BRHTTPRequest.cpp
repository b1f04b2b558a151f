/*
 * Builds the text of a GET request. Target assembles the request-target from path, query and
 * fragment, and Build puts it into the request line, followed by Host, Accept, Connection,
 * User-Agent, an optional Authorization line, the caller's extra lines and the empty line that
 * ends the header. Names scans the extra lines so that an Accept or User-Agent given there
 * replaces the default one.
 */
#include "http/BRHTTPRequest.h"

#include "http/BRHTTPText.h"

namespace {
constexpr const char* kProduct = "Nilo/1.7";
constexpr const char* kComment = " (Brantol, Nilo-lib)\r\n";
// Whether the extra lines hold a field of this name (which then replaces
// the library's own line).
bool Names(const std::string& lines, std::string_view name) {
    // Splits at each CRLF; a last line without CRLF is still checked.
    for (size_t at = 0; at < lines.size();) {
        const size_t end = lines.find("\r\n", at);
        const std::string_view line(lines.data() + at, (end == std::string::npos ? lines.size() : end) - at);
        // The colon must follow the name directly: "accept: text/html" matches Accept, but
        // "Accepted: x" and "Accept : x" do not.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            BRHTTPText::EqualsIgnoringCase(line.substr(0, name.size()), name))
            return true;
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return false;
}

}  // namespace

std::string BRHTTPRequest::Target(const BRURL& url) {
    std::string target;
    // A path that is empty or lacks a leading slash gets one, so an empty path with query "q=1"
    // gives "/?q=1".
    if (url.path.empty() || url.path[0] != '/') target += '/';
    target += url.path;
    if (!url.query.empty()) target += "?" + url.query;
    if (!url.fragment.empty()) target += "#" + url.fragment;
    return target;
}

std::string BRHTTPRequest::Build(const BRURL& url, const std::string& authorization, const std::string& extraLines) {
    std::string request = "GET " + Target(url) + " HTTP/1.1\r\nHost: ";
    // The port goes into Host unless it is the scheme's default: servers
    // build their redirects from it.
    request += url.HostLiteral();
    // The port is compared as text against "443" for https and "80" otherwise: https on "8443"
    // adds ":8443", http on "80" adds nothing.
    if (url.port != (url.type == BR_URL_HTTPS ? "443" : "80")) request += ":" + url.port;
    request += "\r\n";
    if (extraLines.empty() || !Names(extraLines, "Accept")) request += "Accept: */*\r\n";
    request += "Connection: Keep-Alive\r\n";
    if (extraLines.empty() || !Names(extraLines, "User-Agent")) {
        request += "User-Agent: ";
        request += kProduct;
        request += kComment;
    }
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    request += extraLines;
    // This CRLF ends the header, so each extra line must already end in its own CRLF.
    return request + "\r\n";
}
