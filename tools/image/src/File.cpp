// Whole-file reading of bounded size and atomic, durable whole-file writing, reporting
// failures as FormatError whose message starts with the path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/Te.h"

namespace image {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw FormatError(path + ": " + what + ": " + std::strerror(error));
}

// "a directory", "a FIFO", ... for the kinds of file that are not regular.
const char* KindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device node";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

[[noreturn]] void TooLarge(const std::string& path, uint64_t limit) {
  throw FormatError(path + ": the file is larger than the " + std::to_string(limit) +
                    " bytes read here");
}

// Reads fd to its end, at most limit bytes; a file that grows past limit while read is refused
// as one that was too large from the start.
std::vector<uint8_t> ReadAll(int fd, const std::string& path, uint64_t limit) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot read", path, errno);
    }
    if (n == 0) return bytes;
    if (static_cast<uint64_t>(n) > limit - bytes.size()) TooLarge(path, limit);
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

// Closes fd when it goes out of scope, whatever is thrown.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Returns the whole content of path, a regular file of at most limit bytes; throws FormatError
// with the path and the reason.
std::vector<uint8_t> ReadFile(const std::string& path, uint64_t limit) {
  // O_NONBLOCK: a FIFO is refused below instead of waiting for a writer.
  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) Fail("cannot open", path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) Fail("cannot stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    throw FormatError(path + ": cannot read " + KindOfFile(st.st_mode) + "; give a file");
  }
  if (static_cast<uint64_t>(st.st_size) > limit) TooLarge(path, limit);
  return ReadAll(file.fd, path, limit);
}

// Refuses an output path that exists and is not a regular file (see Te.h).
void CheckOutputPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    Fail("cannot examine the output", path, errno);
  }
  if (S_ISDIR(st.st_mode)) throw FormatError(path + ": the output is a directory; name a file");
  if (!S_ISREG(st.st_mode)) {
    throw FormatError(path + ": the output exists and is " + KindOfFile(st.st_mode) +
                      ", not a regular file; it is left as it is");
  }
}

namespace {

// Creates a file beside path that no other process has opened, with mode 0666 less the umask
// (what a new output gets); returns its descriptor and sets temp to its name.
int CreateTemporary(const std::string& path, std::string& temp) {
  for (unsigned attempt = 0;; ++attempt) {
    temp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST || attempt == 100) return fd;
  }
}

// Writes all of bytes to fd; returns 0 or the errno of the failed write.
int WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Gives fd the permission bits of the file at path when there is one: an output replaced keeps
// its mode. Returns 0 or the errno of the failure.
int KeepMode(int fd, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  return ::fchmod(fd, st.st_mode & 0777) == 0 ? 0 : errno;
}

// Flushes the directory holding path, so that a rename into it survives a power loss.
void SyncDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const FileDescriptor d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) Fail("cannot open the directory of", path, errno);
  if (::fsync(d.fd) != 0 && errno != EINVAL) Fail("cannot flush the directory of", path, errno);
}

}  // namespace

// Writes bytes to path through a temporary file in the same directory, synced, then renamed
// over it, so a failure or a power loss never leaves a partial output; throws FormatError with
// the path and the OS reason.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  CheckOutputPath(path);
  std::string temp;
  const int fd = CreateTemporary(path, temp);
  if (fd < 0) Fail("cannot create a temporary file beside it", path, errno);
  auto abandon = [&](const char* what, int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    Fail(what, path, error);
  };
  if (const int e = WriteAll(fd, bytes)) abandon("cannot write", e);
  if (const int e = KeepMode(fd, path)) abandon("cannot keep the permissions of", e);
  if (::fsync(fd) != 0) abandon("cannot flush", errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    Fail("cannot close", path, e);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    Fail("cannot rename the temporary file to it", path, e);
  }
  SyncDirectory(path);
}

std::string MakeTemporaryFolder(const std::string& prefix) {
  const char* variable = std::getenv("TMPDIR");
  const bool named = variable && *variable;
  const std::string base = named ? variable : "/tmp";
  std::string pattern = base + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data())) return pattern;
  const int error = errno;
  throw FormatError((named ? "TMPDIR=" + base : base + " (TMPDIR is not set)") +
                    ": no temporary folder can be made there: " + std::strerror(error) +
                    (named ? "; set TMPDIR to a writable folder or unset it" : ""));
}

}  // namespace image
