#include "PartFiles.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "GrabFile.h"

PartFiles::PartFiles(const std::string& dir_, const std::string& prefix_) : dir(dir_), prefix(prefix_) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw std::runtime_error("cannot create the folder " + dir_ + ": " + error.message());
}

PartFiles::~PartFiles() {
    try {
        Drop();
    } catch (...) {
    }
}

void PartFiles::Begin(bool) {
    Drop();
    temp = Named("tmp");
    tempName = temp.string();
    file = GrabFile::Create(temp);
    written = true;
    firstHeld = 0;
}

void PartFiles::Write(const char* bytes, std::size_t count) {
    const std::size_t take = std::min(count, sizeof first - firstHeld);
    std::memcpy(first + firstHeld, bytes, take);
    firstHeld += take;
    GrabFile::Write(file, bytes, count, tempName);
}

void PartFiles::End() { CloseFile(); }

void PartFiles::Keep() {
    CloseFile();
    GrabFile::Rename(temp, Named(Extension(first, firstHeld)));
    written = false;
    ++number;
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
    }
}

const char* PartFiles::Extension(const unsigned char* bytes, std::size_t count) {
    static const unsigned char kJpeg[] = {0xFF, 0xD8, 0xFF};
    static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (count >= sizeof kPng && std::memcmp(bytes, kPng, sizeof kPng) == 0) return "png";
    if (count >= sizeof kJpeg && std::memcmp(bytes, kJpeg, sizeof kJpeg) == 0) return "jpg";
    return "bin";
}

std::filesystem::path PartFiles::Named(const std::string& extension) const {
    std::string digits = std::to_string(number);
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    return dir / (prefix + digits + "." + extension);
}

void PartFiles::CloseFile() {
    if (file == nullptr) return;
    std::FILE* closing = file;
    file = nullptr;
    GrabFile::Close(closing, tempName);
}
