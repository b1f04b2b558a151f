#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "FileNamer.h"
#include "PartSink.h"
#include "Retention.h"

// Saves every part as a file of its own, named by the namer's pattern:
// today's DIR/PREFIXNNNNNN.EXT, or a --name pattern. {seq} is the count of
// parts saved, from 1; {ext} jpg or png when the part's first bytes say so,
// else bin. A part is written under its temporary name and renamed when it
// is kept, so no cut part ever has a final name; a dropped part's file is
// removed and its number goes to the next part.
//
// With a Retention (the recorder's options), the retention decides before
// each part whether there is room, counts the bytes as they are written,
// and a full disk costs the part being written rather than the run.
class PartFiles : public PartSink {
public:
    // The namer's folder is made when missing. Throws std::runtime_error.
    PartFiles(FileNamer& namer, Retention* retention);
    ~PartFiles() override;
    PartFiles(const PartFiles&) = delete;
    PartFiles& operator=(const PartFiles&) = delete;

    void Begin(bool passThrough, Time arrival) override;
    void Write(const char* bytes, std::size_t count) override;
    void End() override;
    int Keep() override;
    void Drop() override;
    bool SentSome() const override { return false; }
    int Tick() override;

    // The extension a part starting with these bytes gets.
    static const char* Extension(const unsigned char* first, std::size_t count);

private:
    void CloseFile();
    void NoRoom();

    FileNamer& namer;
    Retention* retention;
    FileNamePattern::Fields fields;  // of the part now arriving or waiting
    std::filesystem::path temp;      // its temporary name
    std::string tempName;
    std::FILE* file = nullptr;
    bool written = false;  // the temporary file exists
    bool skipped = false;  // no room: the part is not saved
    unsigned char first[8] = {};
    std::size_t firstHeld = 0;
};
