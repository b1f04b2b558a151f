#pragma once

#include <cstdint>
#include <fstream>
#include <ios>
#include <memory>
#include <string>
#include <string_view>

#include "client/BRReadRoom.h"
#include "diag/BRProtocolLog.h"
#include "http/BRHTTPSource.h"
#include "net/BRDataBuffer.h"
#include "url/BRURL.h"

class BRURLClient;

// One open source or sink, created and owned by the client manager; the
// exported layer keeps a pointer to it in the record of its handle.
// It serves file sources, file sinks and HTTP sources; the HTTP read step
// lives in lib/http and works on the source's BRHTTPSource, which this
// descriptor owns and lends its log.
class BRDataSourceDescriptor {
public:
    BRDataSourceDescriptor(BRURLClient* client, const std::string& url, int32_t direction, const std::string& user,
                           const std::string& password);
    ~BRDataSourceDescriptor();
    BRDataSourceDescriptor(const BRDataSourceDescriptor&) = delete;
    BRDataSourceDescriptor& operator=(const BRDataSourceDescriptor&) = delete;

    void open();
    // One read step; a NILOState value. With `room` given, a file step reads
    // at least the caller's room at once and may read straight into the
    // caller's memory (BRReadRoom); without it, a file step reads 16384 bytes.
    int32_t getData(BRDataBuffer& buffer, BRReadRoom* room = nullptr);
    int32_t writeData(BRDataBuffer& buffer); // a NILOState value
    std::string getLog();
    // Writes one entry to the log: a line end, the text and a line end.
    void logEntry(std::string_view text) { log.Entry(text); }
    // The most log text kept between two getLog calls.
    static constexpr std::streamoff kLogLimit = BRProtocolLog::kLimit;

    BRURLClient* client;
    // The URL as opened, with the user and password given to ConnectURL.
    BRURL url;
    std::unique_ptr<BRDataBuffer> workBuffer;
    std::unique_ptr<std::ifstream> fileIn;
    std::unique_ptr<std::ofstream> fileOut;
    uint32_t flags;
    BRProtocolLog log;
    // The HTTP side of an HTTP source, once it is open.
    std::unique_ptr<BRHTTPSource> httpSource;

private:
    std::string fileName() const;
    void openFileSource();
    void openFileSink();
    int32_t getFileData(BRDataBuffer& buffer, BRReadRoom* room);

    // The storage of fileIn's own buffer, which lets it read from the system
    // in pieces larger than one 16384-byte step.
    std::unique_ptr<char[]> fileInStorage;
};
