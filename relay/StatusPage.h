#pragma once

#include <string>
#include <vector>

#include "Camera.h"

// What the relay shows of its cameras: /status.json, and the page at "/"
// with every camera's newest picture, its state and figures. The page is
// whole in itself: its style and its one script are inline, nothing is
// fetched from elsewhere, and its Content-Security-Policy allows exactly
// that script (by its hash), this relay and blob: pictures. Without the
// script it still shows each camera's picture and figures as they were when
// the page was made; with it, pictures are fetched one at a time per camera
// (latest.jpg, at most five a second), not as streams: a browser opens at
// most six connections to a host, and a seventh stream would stall.
class StatusPage {
public:
    StatusPage();

    static std::string Json(const std::vector<Camera::Figures>& cameras);
    std::string Html(const std::vector<Camera::Figures>& cameras) const;
    const std::string& ContentSecurityPolicy() const { return policy; }

private:
    std::string policy;
};
