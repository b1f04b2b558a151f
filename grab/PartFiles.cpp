/*
 * Writes each part to a temporary file and renames it to its final name only when it is kept, so a
 * part that is dropped or cut short never gets a final name. Begin opens the file. Write appends
 * to it and copies the first eight bytes for Extension. End closes it, and Keep renames it and
 * advances the sequence number. Drop closes and removes whatever is open. With a Retention, a
 * failed room check or a NoRoom error marks the part skipped: its remaining calls do nothing and
 * Keep returns 0. Without a Retention, NoRoom reaches the caller.
 */
#include "PartFiles.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "GrabFile.h"

PartFiles::PartFiles(FileNamer& namer_, Retention* retention_) : namer(namer_), retention(retention_) {
    namer.MakeFolder();
    // Grows only in Keep, so the number of a dropped part is reused by the next part.
    fields.seq = 1;
}

PartFiles::~PartFiles() {
    try {
        // Any exception from Drop is swallowed here, since a destructor must not let one out.
        Drop();
    } catch (...) {
    }
}

void PartFiles::Begin(bool, Time arrival) {
    // An earlier part that was neither kept nor dropped is discarded here, its temporary file
    // removed.
    Drop();
    fields.arrival = arrival;
    firstHeld = 0;
    skipped = retention != nullptr && !retention->Room();
    if (skipped) return;
    try {
        temp = namer.Temp(fields);
        tempName = temp.string();
        file = GrabFile::Create(temp);
        written = true;
    } catch (const GrabFile::NoRoom&) {
        if (retention == nullptr) throw;
        NoRoom();
    }
}

void PartFiles::Write(const char* bytes, std::size_t count) {
    if (skipped) return;
    // Only the first 8 bytes are copied: with 5 held and 10 arriving, 3 are taken, and later
    // writes copy nothing.
    const std::size_t take = std::min(count, sizeof first - firstHeld);
    std::memcpy(first + firstHeld, bytes, take);
    firstHeld += take;
    try {
        GrabFile::Write(file, bytes, count, tempName);
    } catch (const GrabFile::NoRoom&) {
        if (retention == nullptr) throw;
        NoRoom();
        return;
    }
    if (retention != nullptr) retention->Wrote(count);
}

void PartFiles::End() {
    try {
        CloseFile();
    } catch (const GrabFile::NoRoom&) {
        if (retention == nullptr) throw;
        NoRoom();
    }
}

int PartFiles::Keep() {
    // Closes the file if End was not called yet; a second close does nothing, because CloseFile
    // checks for null.
    End();
    if (skipped) return 0;
    fields.ext = Extension(first, firstHeld);
    const std::filesystem::path final = namer.Final(fields);
    GrabFile::Rename(temp, final);
    written = false;
    if (retention != nullptr) retention->Finished(final);
    ++fields.seq;
    return 1;
}

void PartFiles::Drop() {
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
    if (written) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        written = false;
        if (retention != nullptr) retention->Abandoned();
    }
    skipped = false;
}

int PartFiles::Tick() {
    if (retention != nullptr) retention->Tick();
    return 0;
}

const char* PartFiles::Extension(const unsigned char* bytes, std::size_t count) {
    static const unsigned char kJpeg[] = {0xFF, 0xD8, 0xFF};
    static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (count >= sizeof kPng && std::memcmp(bytes, kPng, sizeof kPng) == 0) return "png";
    if (count >= sizeof kJpeg && std::memcmp(bytes, kJpeg, sizeof kJpeg) == 0) return "jpg";
    return "bin";
}

void PartFiles::CloseFile() {
    if (file == nullptr) return;
    std::FILE* closing = file;
    // Cleared before closing, so that if Close throws, Drop does not close the same stream again.
    file = nullptr;
    GrabFile::Close(closing, tempName);
}

// The disk is full: the part being written goes, and the retention waits
// for room.
void PartFiles::NoRoom() {
    Drop();
    // Set after Drop, which clears it, so the rest of the part is ignored until the next Begin.
    skipped = true;
    retention->DiskFull();
}
