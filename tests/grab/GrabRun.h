#pragma once

// Runs nilo-grab as a process to its end in a fresh temporary folder and
// gathers what it left there, and the pieces of HTTP responses that the
// scripted servers of the tests send.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "RunProcess.h"
#include "TempDir.h"
#include "TimeScale.h"

namespace grabtest {

struct GrabRun {
    testsupport::ProcessResult process;
    std::map<std::string, std::string> files;  // every file in the folder afterwards (paths with '/'), its bytes
    std::vector<std::string> folders;          // every folder in it afterwards
    double seconds = 0;                        // from start to end
};

// On Windows standard error is in text mode, where every line end goes out
// as CR LF; the tests compare the lines as written.
inline std::string PlainLineEnds(std::string text) {
#if defined(_WIN32)
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
#endif
    return text;
}

// NILO_PASSWORD is cleared unless the environment given sets it, so that
// the developer's own never counts.
inline GrabRun RunGrab(std::vector<std::string> arguments, std::vector<std::string> environment = {},
                       int seconds = 30) {
    testsupport::TempDir folder;
    arguments.insert(arguments.begin(), NILO_GRAB);
    environment.insert(environment.begin(), "NILO_PASSWORD=");
    std::vector<std::string> merged;
    for (const auto& entry : environment) {
        const std::string name = entry.substr(0, entry.find('='));
        for (auto it = merged.begin(); it != merged.end();)
            it = it->substr(0, it->find('=')) == name ? merged.erase(it) : it + 1;
        merged.push_back(entry);
    }
    GrabRun run;
    const auto start = std::chrono::steady_clock::now();
    run.process = testsupport::RunProcess(arguments, folder.path, merged, seconds * testsupport::TimeScale());
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.process.err = PlainLineEnds(run.process.err);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path)) {
        const std::string name = std::filesystem::relative(entry.path(), folder.path).generic_string();
        if (entry.is_directory()) run.folders.push_back(name);
        if (!entry.is_regular_file()) continue;
        run.files[name] = testsupport::readFile(entry.path().string());
    }
    return run;
}

// The last line of a text, without its line end.
inline std::string LastLine(const std::string& text) {
    std::string body = text;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    const size_t start = body.rfind('\n');
    return start == std::string::npos ? body : body.substr(start + 1);
}

// Expected part files: prefix and number, extension, bytes.
inline std::map<std::string, std::string> PartFiles(const std::vector<std::string>& parts,
                                                    const std::string& prefix = "part-",
                                                    const std::string& extension = "jpg") {
    std::map<std::string, std::string> files;
    for (size_t k = 0; k < parts.size(); ++k) {
        std::string digits = std::to_string(k + 1);
        digits.insert(0, 6 - digits.size(), '0');
        files[prefix + digits + "." + extension] = parts[k];
    }
    return files;
}

// A multipart response as a camera sends it, boundary "frame".
inline const std::string kMultipartHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n";
inline std::string Part(const std::string& bytes, const std::string& type = "image/jpeg") {
    return "--frame\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" +
           bytes + "\r\n";
}
inline const std::string kCloseDelimiter = "--frame--\r\n";

}  // namespace grabtest
