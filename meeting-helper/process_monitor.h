#pragma once

// Watches an audio service for processes that capture audio input and writes the list as a
// JSON line whenever it changes. It runs on the thread that the service calls its
// listeners on, so nothing here is locked.

#include <optional>
#include <string>

#include "meeting-helper/report_stream.h"
#include "meeting-helper/audio/audio_service.h"

namespace mirelo {

class ProcessMonitor {
 public:
  ProcessMonitor(AudioService& service, StreamWriter write);
  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  // Registers the listener that reports every new picture of the service (whether it took
  // is not examined) and writes the first report, which always writes a line.
  void start();

  // Builds the list of capturing processes from the service's latest picture and writes
  // it when its text differs from the last line written.
  void report();

 private:
  AudioService& service_;
  StreamWriter write_;
  // The text of the last list written (the array alone), or nothing before the first.
  std::optional<std::string> lastLine_;
};

}  // namespace mirelo
