#pragma once

#include <string>

// One camera of the relay, as the command line names it.
struct CameraSettings {
    std::string name;      // the path segment of its resources: letters, digits, '.', '_', '-'
    std::string url;       // what the reading interface opens (credentials in it are allowed)
    std::string user;      // sent only to answer the camera's challenge; empty: those of the URL
    std::string password;  // never shown to a viewer, nor in a message
    int pollMs = 0;        // a snapshot camera: its single-picture URL fetched every pollMs; 0: a stream
    bool onDemand = false; // read only while someone watches (and a while after)
};
