#pragma once

// A client connection, as the relay sees it when it stops: it finishes what
// it is sending and closes (force: closes at once).
class Session {
public:
    virtual void Shutdown(bool force) = 0;

protected:
    ~Session() = default;
};
