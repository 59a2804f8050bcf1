// The files of one debugging session (the foundation's symbol file, the frame filter, the gdb
// command file and a Unix socket gdb connects to) in a folder of the session's own: mode
// 0700, a name no other process can foresee (mkdtemp in the temporary folder), since gdb runs
// the frame filter it is told to source.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace emu {

// Everything the session made is removed when the object goes, and by a catchable signal that
// ends peirun while it lives (INT, TERM, HUP, QUIT, USR1, USR2, PIPE, ALRM; not one the
// process was started ignoring): the handler removes the files, then the signal ends the
// process as it would have. One session lives at a time.
class SessionFolder {
 public:
  static constexpr size_t kMaxFiles = 4;

  SessionFolder();
  ~SessionFolder();
  SessionFolder(const SessionFolder&) = delete;
  SessionFolder& operator=(const SessionFolder&) = delete;

  const std::string& Path() const { return folder_; }
  // The path of `name` in the folder, removed with it.
  const std::string& Add(const std::string& name) { return Remove(folder_ + "/" + name); }
  // A path of the session's (a socket named outside the folder) removed with the folder; at
  // most kMaxFiles in all.
  const std::string& Remove(const std::string& path);

 private:
  std::string folder_;
  std::array<std::string, kMaxFiles> files_;
  size_t count_ = 0;
};

}  // namespace emu
