/*
 * Builds the complete HTTP/1.1 responses the service writes itself. httpResponse assembles the
 * status line, content type, exact Content-Length, no-store and Connection: close headers. The
 * page functions wrap HTML bodies in one shared template and pass host and configuration text
 * through htmlEscape before it enters markup.
 */
#include "server/pages.h"

#include "server/duration.h"

namespace server {

namespace {

// Replaces the five HTML-special characters so a Host header or a configured domain cannot add
// markup; every other byte passes unchanged.
std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Title and body are inserted as they are, so callers must escape any outside text first.
std::string page(std::string_view title, std::string_view body) {
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
           "</title>\n<style>body{font-family:sans-serif;max-width:42em;margin:3em auto;"
           "padding:0 1em;line-height:1.5}code,pre{background:#f2f2f2;padding:.1em .3em}"
           "</style></head>\n<body>\n" + std::string(body) + "</body></html>\n";
}

}  // namespace

// Covers the statuses this service sends; any other code gets the generic phrase "Error".
std::string_view reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

std::string httpResponse(int status, std::string_view contentType, std::string_view body,
                         bool headOnly) {
    // Content-Length counts the body even when headOnly leaves it out, so a HEAD answer announces
    // the size a GET would carry.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
                      "\r\nContent-Type: " + std::string(contentType) +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!headOnly) {
        out += body;
    }
    return out;
}

std::string landingPage(const SiteInfo& site) {
    // Escaped once here because the URL appears in more than one place on the page.
    std::string server = htmlEscape(site.siteURL());
    std::string accounts =
        site.hasAccounts
            ? "<p>With an account you choose the name and the link does not expire. Tokens are "
              "handed out by whoever runs this service (they keep the list of tokens); ask them "
              "for one, then:</p>\n<pre>lanbeam auth &lt;token&gt; --server " + server +
                  "\nlanbeam http 3000 myapp</pre>\n<p>and your app is at <code>" +
                  htmlEscape(site.link("myapp")) + "</code>.</p>\n"
            : "<p>This service has no accounts: every tunnel is a guest tunnel.</p>\n";
    // The guest lifetime shown comes from formatDuration of the configured TTL, so the page
    // follows --guest-ttl.
    return page("lanbeam",
                "<h1>lanbeam tunnel service</h1>\n"
                "<p>Share a port of your computer, such as a web app under development, on a "
                "public link of <code>" + htmlEscape(site.domain) + "</code>.</p>\n"
                "<pre>LANBEAM_SERVER=" + server + " lanbeam http 3000</pre>\n"
                "<p>Without a token you are a guest: you get a random name, and the link works for " +
                htmlEscape(formatDuration(site.guestTTL)) + ".</p>\n" + accounts);
}

std::string notFoundPage(std::string_view host) {
    // host comes from the request, so it is escaped before it goes into the page.
    return page("no such tunnel", "<h1>No tunnel here</h1>\n<p>No tunnel is connected as <code>" +
                                      htmlEscape(host) + "</code>.</p>\n");
}

std::string badGatewayPage(std::string_view host) {
    return page("tunnel offline",
                "<h1>Tunnel offline</h1>\n<p>The tunnel <code>" + htmlEscape(host) +
                    "</code> exists, but its computer is not connected right now. "
                    "Try again in a moment.</p>\n");
}

std::string refusalResponse(int status, std::string_view message) {
    // Appends a line feed to the message and sends it as UTF-8 plain text with the full response
    // headers.
    return httpResponse(status, "text/plain; charset=utf-8", std::string(message) + "\n");
}

}  // namespace server
