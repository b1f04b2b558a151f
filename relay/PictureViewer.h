#pragma once

#include "Picture.h"

// A stream viewer of a camera, as the camera sees it: it is offered every
// new picture, on the relay's network thread, and keeps what it can send.
class PictureViewer {
public:
    virtual void Offer(const PicturePtr& picture) = 0;

protected:
    ~PictureViewer() = default;
};
