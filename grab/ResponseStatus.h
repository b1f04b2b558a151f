#pragma once

#include <string>
#include <string_view>

// The status of the latest HTTP response, as a source's log shows it (the
// log text that GetLog returns holds every response header block, its
// status line first). The five functions give no other way to learn it.
class ResponseStatus {
public:
    // Reads the next log text of the source; the last status line in it wins.
    void Take(std::string_view logText);
    void Reset();

    // 0 until a response has been seen (and for sources that are not HTTP).
    int Code() const { return code; }
    // The status line, safe to print: control characters replaced, at most
    // kLineLimit characters.
    const std::string& Line() const { return line; }
    // Whether the body that follows is the resource asked for.
    bool Success() const { return code == 0 || code / 100 == 2; }

    static constexpr std::size_t kLineLimit = 200;

private:
    int code = 0;
    std::string line;
};
