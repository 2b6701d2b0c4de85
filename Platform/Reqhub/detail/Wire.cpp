/*
 * Builds the JSON lines and server-sent events that carry replies and notifications, and supplies
 * the text checks and conversions around them. Both stream lines finish in appendBody, which sends
 * a body as embedded JSON, as a JSON string or as base64; notificationEvent chooses between the
 * last two only. Each path first reduces the content type with mediaType, because the comparisons
 * after it expect lower-case names without parameters. The loopback checks judge the header text
 * alone and resolve no names. The functions keep no mutable state between calls.
 */
#include "Reqhub/detail/Wire.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace Reqhub::detail {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes from 0x80 up would be where char is signed.
std::string lowerCopy(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Expects the output of mediaType. A name shorter than five characters compares unequal and does
// not throw, since the start position is 0.
bool isTextual(const std::string& media)
{
    return media.compare(0, 5, "text/") == 0;
}

// The "Body" member (and, for binary bodies, the "Encoding" member) of a stream line.
void appendBody(std::string& line, const std::vector<uint8_t>& body, const std::string& contentType)
{
    // The text appended here begins with a comma, so the line must already hold at least one
    // member of the open object.
    const std::string media = mediaType(contentType);
    const uint8_t* data = body.data();
    const size_t size = body.size();
    if (media == "application/json" && isValidUtf8(data, size)) {
        Json::CharReaderBuilder builder;
        // Comments in the body are dropped while parsing, so the writer cannot carry them into the
        // one-line output.
        builder["collectComments"] = false;
        // Text after the first complete value makes the parse fail, so such a body is not cut down
        // to its valid beginning.
        builder["failIfExtra"] = true;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        std::string errors;
        const char* begin = reinterpret_cast<const char*>(data);
        bool parsed = false;
        try {
            // An empty body never reaches the reader; with a JSON type it falls through to base64
            // and goes out as an empty string.
            parsed = size > 0 && reader->parse(begin, begin + size, &value, &errors);
        } catch (const std::exception&) {
            // Nesting beyond the reader's limit: the body goes out as text below.
            parsed = false;
        }
        if (parsed) {
            line += ",\"Body\":";
            // The value is written anew instead of copying the body, because a pretty-printed body
            // contains line feeds that would split the stream line.
            line += compactJson(value);
            return;
        }
    }
    // Only text/ types qualify here, so an application/json body that failed to parse goes on to
    // base64.
    if (isTextual(media) && isValidUtf8(data, size)) {
        line += ",\"Body\":";
        line += jsonString(std::string_view(reinterpret_cast<const char*>(data), size));
        return;
    }
    line += ",\"Body\":\"";
    line += base64Encode(data, size);
    line += "\",\"Encoding\":\"base64\"";
}

} // namespace

// Turns each three bytes into four characters of six bits and pads the last group with '='. The
// bytes of "Man" give "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64Encode(const uint8_t* data, size_t size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for an input of 0 or 1 bytes.
    for (; i + 2 < size; i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    if (i + 1 == size) {
        uint32_t v = uint32_t(data[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (i + 2 == size) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// Decodes each sequence to its code point, as the bit patterns alone do not show overlong forms or
// surrogates. Empty input is valid, and data is then not read.
bool isValidUtf8(const uint8_t* data, size_t size)
{
    size_t i = 0;
    while (i < size) {
        uint8_t c = data[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // n is the number of continuation bytes after the lead byte; cp starts with the lead
        // byte's payload bits.
        size_t n;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last byte needed is at i + n, so a sequence cut off by the end of the data is
        // refused before it is read.
        if (i + n >= size)
            return false;
        for (size_t k = 1; k <= n; ++k) {
            if ((data[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (data[i + k] & 0x3F);
        }
        // Refuses code points that fit a shorter form (C0 80 decodes to 0), those above 10FFFF (F4
        // 90 80 80 gives 110000) and surrogates (ED A0 80 gives D800).
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Bytes from 0x80 up are copied unchanged, so the result is valid UTF-8 only if the input was.
// Every control character is escaped, hence the literal never contains a raw line feed; the stream
// lines and events rely on that.
std::string jsonString(std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out.push_back(digits[c >> 4]);
                out.push_back(digits[c & 15]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string compactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer leave out line breaks, which a stream line needs.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// Cuts at the first ';' and then trims, so "Text/HTML ; charset=utf-8" becomes "text/html".
// Without a ';' the whole value is used.
std::string mediaType(std::string_view contentType)
{
    size_t end = contentType.find(';');
    std::string_view media = contentType.substr(0, end);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
        media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
        media.remove_prefix(1);
    return lowerCopy(media);
}

std::string progressLine(const std::vector<uint8_t>& body, const std::string& contentType)
{
    std::string line = "{\"Type\":\"Progress\",\"ContentType\":";
    line += jsonString(contentType);
    appendBody(line, body, contentType);
    line += '}';
    return line;
}

std::string responseLine(unsigned status, const std::vector<uint8_t>& body, const std::string& contentType,
                         const std::vector<std::pair<std::string, std::string>>& headers)
{
    std::string line = "{\"Type\":\"Response\",\"Status\":";
    line += std::to_string(status);
    line += ",\"ContentType\":";
    line += jsonString(contentType);
    line += ",\"Headers\":{";
    bool first = true;
    // Headers keep the order of the vector; an empty vector gives an empty object.
    for (const auto& [name, value] : headers) {
        if (!first)
            line += ',';
        first = false;
        line += jsonString(name);
        line += ':';
        line += jsonString(value);
    }
    line += '}';
    appendBody(line, body, contentType);
    line += '}';
    return line;
}

std::string notificationEvent(const std::string& name, const std::vector<uint8_t>& data, const std::string& mimeType)
{
    const std::string media = mediaType(mimeType);
    // Unlike in appendBody, JSON is not embedded as a value here: Data is a string in either case,
    // and Encoding tells the client how to read it.
    const bool text = (isTextual(media) || media == "application/json") && isValidUtf8(data.data(), data.size());
    // The name stands unescaped on the event line, where a line break would end the field early.
    // The MIME type needs no such step, as it appears only inside a JSON string.
    std::string cleanName = singleLine(name);
    std::string event = "event: ";
    event += cleanName;
    event += "\ndata: {\"Name\":";
    event += jsonString(cleanName);
    event += ",\"MimeType\":";
    event += jsonString(mimeType);
    event += ",\"Data\":";
    if (text) {
        event += jsonString(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        event += ",\"Encoding\":\"utf-8\"}";
    } else {
        event += '"';
        event += base64Encode(data.data(), data.size());
        event += "\",\"Encoding\":\"base64\"}";
    }
    // The blank line ends the event. The JSON before it has no raw line feeds, so a single data
    // field is enough.
    event += "\n\n";
    return event;
}

std::string contentTypeForPath(std::string_view path)
{
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "a.b/file" has no extension, while
    // "dir/.png" counts as png.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    const std::string ext = lowerCopy(path.substr(dot + 1));
    static const std::pair<const char*, const char*> table[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"map", "application/json"},
    };
    for (const auto& [e, type] : table)
        if (ext == e)
            return type;
    return "application/octet-stream";
}

namespace {

bool isPort(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool isLoopbackIpv4(std::string_view text)
{
    // Exactly four decimal octets, the first 127.
    int parts = 0;
    // Each pass checks one part between dots. The parts == 4 test refuses a fifth part, and short
    // forms such as "127.1" fail the count at the end.
    size_t pos = 0;
    while (true) {
        size_t end = text.find('.', pos);
        std::string_view part = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (part.empty() || part.size() > 3 || parts == 4)
            return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || (parts == 0 && value != 127))
            return false;
        ++parts;
        if (end == std::string_view::npos)
            return parts == 4;
        pos = end + 1;
    }
}

} // namespace

bool isLoopbackHost(std::string_view host)
{
    std::string h = lowerCopy(host);
    std::string_view view(h);
    // An IPv6 address needs its brackets, since its own colons could not be told from the one
    // before the port. "[::1]:8080" passes; a bare "::1" fails below, where its name is empty and
    // ":1" is no port.
    if (!view.empty() && view.front() == '[') {
        size_t close = view.find(']');
        if (close == std::string_view::npos || view.substr(0, close + 1) != "[::1]")
            return false;
        std::string_view rest = view.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
    }
    size_t colon = view.find(':');
    std::string_view name = view.substr(0, colon);
    if (colon != std::string_view::npos && !isPort(view.substr(colon + 1)))
        return false;
    // The name is compared whole, so "localhost.example" does not match.
    return name == "localhost" || isLoopbackIpv4(name);
}

bool isOwnLoopbackOrigin(std::string_view origin, uint16_t port)
{
    const std::string o = lowerCopy(origin);
    const std::string p = ":" + std::to_string(port);
    return o == "http://127.0.0.1" + p || o == "http://localhost" + p || o == "http://[::1]" + p;
}

// For [1,2] the count goes from 1 to 2 at the bracket and to 3 at the comma, so a limit of 3 holds
// and a limit of 2 is exceeded. An empty array counts two, which errs on the high side.
bool jsonValuesOver(const uint8_t* data, size_t size, size_t limit)
{
    // Every value but the first follows a ',' or an opening '[' or '{'; a
    // member's name is not a value, and its ':' is not counted.
    size_t values = 1;
    bool inString = false;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = data[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '/' && i + 1 < size && (data[i + 1] == '*' || data[i + 1] == '/')) {
            // A comment (the JSON reader takes them): a quote in it opens no string.
            const bool block = data[i + 1] == '*';
            for (i += 2; i < size; ++i) {
                if (block ? (data[i] == '*' && i + 1 < size && data[i + 1] == '/') : data[i] == '\n')
                    break;
            }
            if (block)
                ++i; // past the '/' of "*/"; the loop steps past the line's end
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == ',' || c == '[' || c == '{') {
            // Stops at the first excess, so the rest of a large body is not scanned.
            if (++values > limit)
                return true;
        }
    }
    // Decides texts that never raised the count: a lone number is one value and exceeds a limit of
    // 0.
    return values > limit;
}

std::string wideToUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = static_cast<uint32_t>(text[i]);
        // Where wchar_t has 16 bits, a surrogate pair is joined first: D83D DE00 gives 10000 +
        // F400 + 200 = 1F600. Wider wchar_t holds whole code points.
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
                uint32_t low = static_cast<uint32_t>(text[i + 1]);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        // A surrogate left without its partner has no UTF-8 form and becomes the replacement
        // character, as does a value beyond the Unicode range.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Each character is replaced one for one, so the length stays the same and CR LF turns into two
// spaces. NUL is replaced as well.
std::string singleLine(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    return out;
}

} // namespace Reqhub::detail
