#pragma once

#include <string>
#include <vector>

// One camera of the relay, as the command line or its configuration file
// names it.
struct CameraSettings {
    std::string name;      // the path segment of its resources: letters, digits, '.', '_', '-'
    std::string url;       // what the reading interface opens (credentials in it are allowed)
    std::string user;      // sent only to answer the camera's challenge; empty: those of the URL
    std::string password;  // never shown to a viewer, nor in a message
    int pollMs = 0;        // a snapshot camera: its single-picture URL fetched every pollMs; 0: a stream
    bool onDemand = false; // read only while someone watches (and a while after)
    // Trust for an https camera beyond the system's (never shown to a viewer).
    std::vector<std::string> pins;
    std::string caFile;
    std::vector<std::string> headers;  // extra request lines for the camera, "Name: value"
    double fps = 0;                    // pictures a second passed on at most; 0: every one
    bool reconnect = true;             // opened again after a failure or the end of its stream
    int stallMs = 10000;               // no byte this long: the camera has failed
};
