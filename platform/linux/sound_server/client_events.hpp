#pragma once

// What a server tells of its clients as it happens, between reads: some things
// can be checked only while a client's connection is open (whether its
// process lives, whether its claim holds), and a client that records for a
// moment has gone by the next read. Told on the main loop, never from inside
// a read; whoever keeps the clients' records listens (attribution/).

#include <cstdint>

#include "capture_picture.hpp"

namespace tarnlow::os {

class ClientEvents {
public:
    // A client appeared: who it is as far as the server's first word of it
    // tells (a pulse client's claim comes only after, as a change).
    virtual void appeared(const ServerClient& client) = 0;
    // What the server says of a client changed (its properties told).
    virtual void changed(const ServerClient& client) = 0;
    // It has left the server.
    virtual void gone(std::uint64_t client) = 0;
    // The connection to the server is lost, and every client with it.
    virtual void lost() = 0;

protected:
    ~ClientEvents() = default;
};

} // namespace tarnlow::os
