#pragma once

// The kernel's own view of ALSA capture: every capture substream under
// /proc/asound, whether it is open, and which process opened it. A program
// that records from a hw: device directly, past any sound server, shows up
// here and nowhere else.
//
// Each substream has a status file, cardN/pcmMc/subK/status: "closed" while
// nobody has it open, else "state: <STATE>" and "owner_pid: <pid>" lines.
// The owner is the thread that opened the device, as a pid of the reading
// process's pid namespace (0 when the opener is outside it). It is not
// updated afterwards: a descriptor handed to a child, or kept after the
// opener's thread ended, still names the opener.
//
// A substream counts as capturing while it is open, in any state. A substream
// the kernel reports PREPARED, PAUSED, SETUP or SUSPENDED is held by a program
// that can start recording at any moment without any further open; and the
// state can change between two looks without an open or a close to tell us.
// So an open capture device counts the way an open microphone would.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarnlow::os::alsa {

// What one status file says.
struct SubstreamStatus {
    bool open = false;          // anything but "closed" (an unreadable state is open)
    std::optional<pid_t> owner; // owner_pid when it names a process (> 0)
};

struct CaptureSubstream {
    int card = -1;
    int device = -1;
    int subdevice = -1;
    SubstreamStatus status;
    std::string cardId; // "Loopback", "PCH", ... (cardN/id): what hw: names the card by
};

// Parses a substream's status file. Text that is not the kernel's ("closed", or
// a "state:" line) is read as open with nothing known: reported rather than hidden.
SubstreamStatus parseSubstreamStatus(std::string_view text);

// Every capture substream under root (normally /proc/asound), open or closed,
// in card, device, subdevice order. Unreadable parts are left out; an empty
// result with a root that cannot be read is told apart by readable().
std::vector<CaptureSubstream> readCaptureSubstreams(const std::filesystem::path& root = "/proc/asound");

// Whether root can be read as the kernel's ALSA directory (ALSA is present).
bool readable(const std::filesystem::path& root = "/proc/asound");

} // namespace tarnlow::os::alsa
