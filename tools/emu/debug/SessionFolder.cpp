// The session's folder and the signal handlers that remove it when a signal ends peirun first
// (a signal skips the destructor).
#include "SessionFolder.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

#include "image/Error.h"
#include "image/Te.h"

namespace emu {
namespace {

constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                  SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM};
struct sigaction previousActions[std::size(kEndingSignals)];
bool handled[std::size(kEndingSignals)];
// What the handler removes: the files, then the folder. Set before the handlers are.
const char* volatile sessionFiles[SessionFolder::kMaxFiles] = {};
const char* volatile sessionFolder = nullptr;

void RemoveSessionFiles(int signal) {
  for (const char* file : sessionFiles)
    if (file) ::unlink(file);
  if (sessionFolder) ::rmdir(sessionFolder);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

// Absolute, as gdb is given its files wherever it starts.
SessionFolder::SessionFolder()
    : folder_(std::filesystem::absolute(image::MakeTemporaryFolder("peirun")).string()) {
  sessionFolder = folder_.c_str();
  struct sigaction removing = {};
  removing.sa_handler = RemoveSessionFiles;
  sigemptyset(&removing.sa_mask);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], nullptr, &previousActions[i]);
    handled[i] = previousActions[i].sa_handler != SIG_IGN;  // e.g. HUP under nohup
    if (handled[i]) ::sigaction(kEndingSignals[i], &removing, nullptr);
  }
}

SessionFolder::~SessionFolder() {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i)
    if (handled[i]) ::sigaction(kEndingSignals[i], &previousActions[i], nullptr);
  for (size_t i = 0; i < count_; ++i) {
    sessionFiles[i] = nullptr;
    ::unlink(files_[i].c_str());
  }
  sessionFolder = nullptr;
  ::rmdir(folder_.c_str());
}

const std::string& SessionFolder::Remove(const std::string& path) {
  if (count_ == kMaxFiles) throw image::InternalError("a debugging session holds more files");
  files_[count_] = path;
  sessionFiles[count_] = files_[count_].c_str();
  return files_[count_++];
}

}  // namespace emu
