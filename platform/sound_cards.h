#pragma once

// What the kernel's sound drivers tell about capture: the capture substreams of every card
// (/proc/asound/cardN/pcmDc/subS/status) with their state and owner, and whether a process
// holds a capture device node (/dev/snd/pcmCNDDc) open among its descriptors (/proc/PID/fd).
//
// Everything is read below a root folder: "/" for this machine, or a recorded copy of the
// same tree (proc/asound/..., proc/PID/fd/N as links) for tests. Nothing below the root is
// followed through a link, except the kernel's own descriptor links, which are only read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirelo {

struct CaptureSubstream {
  int card = 0;       // N of cardN
  int device = 0;     // D of pcmDc
  int substream = 0;  // S of subS
  bool running = false;  // "state: RUNNING"
  // The pid of the process that opened it, as the kernel shows it to us; nothing when the
  // substream is closed or the status does not say.
  std::optional<std::int32_t> ownerPid;
  bool operator==(const CaptureSubstream&) const = default;
};

// The capture substreams of every card below `root`/proc/asound, ordered by card, device and
// substream. Nothing when that folder cannot be opened (no sound support in the kernel, or
// not readable); a card, device or substream that cannot be read is left out.
std::optional<std::vector<CaptureSubstream>> readCaptureSubstreams(const std::string& root);

// Parses the text of a substream's status file into `running` and `ownerPid` of `into`.
void parseSubstreamStatus(const std::string& text, CaptureSubstream& into);

// Whether process `pid` (below `root`/proc) holds a descriptor of the capture device node of
// `card` and `device`. Where `root`/dev/snd/pcmC<card>D<device>c is a character device (this
// machine), a descriptor of that name is one when it is the same device, whatever folder the
// process's own /dev is in; otherwise (a recorded tree) when it reads exactly as that path.
// False when its descriptors cannot be read (it is gone, or it is not ours to look at).
bool holdsCaptureDevice(const std::string& root, std::int32_t pid, int card, int device);

}  // namespace mirelo
