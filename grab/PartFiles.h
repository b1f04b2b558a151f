#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "PartSink.h"

// Saves every part as a file of its own, DIR/PREFIXNNNNNN.EXT: NNNNNN the
// part's number in six digits, counting from 000001, EXT jpg or png when
// the part's first bytes say so, else bin. A part is written under the
// temporary name DIR/PREFIXNNNNNN.tmp and renamed when it is kept, so no
// cut part ever has the final name; a dropped part's file is removed and
// its number goes to the next part.
class PartFiles : public PartSink {
public:
    // Creates the folder when it is missing. Throws std::runtime_error.
    PartFiles(const std::string& dir, const std::string& prefix);
    ~PartFiles() override;
    PartFiles(const PartFiles&) = delete;
    PartFiles& operator=(const PartFiles&) = delete;

    void Begin(bool passThrough) override;
    void Write(const char* bytes, std::size_t count) override;
    void End() override;
    void Keep() override;
    void Drop() override;
    bool SentSome() const override { return false; }

    // The extension a part starting with these bytes gets.
    static const char* Extension(const unsigned char* first, std::size_t count);

private:
    std::filesystem::path Named(const std::string& extension) const;
    void CloseFile();

    std::filesystem::path dir;
    std::string prefix;
    std::uint64_t number = 1;    // of the part now arriving or waiting
    std::filesystem::path temp;  // the temporary name of that part
    std::string tempName;
    std::FILE* file = nullptr;
    bool written = false;  // the temporary file exists
    unsigned char first[8] = {};
    std::size_t firstHeld = 0;
};
