/*
 * Rewrites a picture in place so that the only pids left in it are the ones clients claim.
 */
#include "capture_picture.hpp"

namespace tarnlow::os {

void seenFromOutside(CapturePicture& picture, std::optional<SocketFile> pulse, std::optional<SocketFile> native) {
    picture.serverOutside = true;
    picture.server = 0;
    picture.connected.clear(); // no pid it gives means anything here
    for (auto& owner : picture.capturing) {
        if (owner.kind != StreamOwner::Kind::Server) {
            // The kind picks the socket file, so it is read before the next line overwrites it.
            owner.via = owner.kind == StreamOwner::Kind::PulseClient ? pulse : native;
            owner.kind = StreamOwner::Kind::PulseClient;
        }
        owner.pid = 0;
    }
}

} // namespace tarnlow::os
