// mirelo-meeting-helper: writes one JSON line to standard output whenever the set of
// processes that capture audio input changes, and exits when standard input ends.

#include <chrono>
#include <exception>

#include "meeting-helper/process_monitor.h"
#include "meeting-helper/report_stream.h"
#include "meeting-helper/audio/kernel_capture_service.h"
#include "meeting-helper/audio/merged_audio_service.h"
#include "meeting-helper/audio/pulse_audio_service.h"
#include "meeting-helper/audio/pulse_main_loop.h"
#include "platform/stream_io.h"

namespace {

constexpr std::chrono::seconds kPollInterval{1};

}  // namespace

int main() {
  using namespace mirelo;

  // A standard stream that was closed when the helper started must not be handed to the
  // sound library as its next descriptor, where reports would be written into a socket.
  reopenClosedStandardStreams();

  try {
    // Everything runs on this thread, in this loop: the server's events, the poll, every
    // report, and the watch on standard input. Declared first, so that it goes last.
    PulseMainLoop loop;

    std::unique_ptr<PulseAudioService> server = PulseAudioService::connect(loop);
    const bool serverAtStart = server != nullptr;
    // Without a server at start the cards are watched alone, and every poll looks for one.
    if (!server) server = PulseAudioService::withoutServer(loop);
    // What the kernel's sound drivers show: programs that capture from a card directly.
    // A device that the server itself holds is left to the server, which tells its clients.
    std::unique_ptr<KernelCaptureService> kernel =
        KernelCaptureService::open("/", [server = server.get()] { return server->serverSockets(); });
    if (!serverAtStart && !kernel) {
      emit({{"unsupported", true}}, standardOutputWriter());
      return 0;
    }
    std::vector<AudioService*> parts = {server.get()};
    if (kernel) parts.push_back(kernel.get());
    MergedAudioService service(parts);

    OutputLines output(loop.api(), kStandardOutputFd);
    ProcessMonitor monitor(service, output.writer());
    monitor.start();
    // Standard input is read only once the first line is out, so that an application that
    // closes it at once still gets that line.
    loop.runUntil([&] { return output.idle(); });

    // Changes that the server announces are reported at once; the poll makes sure that any
    // other change is seen within about a second (the cards' substreams announce nothing),
    // and reconnects to a server that went away.
    LoopTimer poll(loop.api(), [&] { service.refresh(); });
    poll.start(kPollInterval, kPollInterval);

    // The end of input ends the loop at once: nothing in it waits, and a line that the
    // reader has not taken yet is not waited for.
    InputEndWatch input(loop.api(), kStandardInputFd, [&] { loop.quit(0); });
    return loop.run();
  } catch (const std::exception&) {
    // The loop or one of its sources could not be made (no descriptor, no memory): the
    // helper cannot watch anything. Nothing goes to standard error, which is not ours.
    return 1;
  }
}
