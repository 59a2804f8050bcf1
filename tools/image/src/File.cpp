// Whole-file reading and atomic whole-file writing, reporting failures as FormatError whose
// message starts with the path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

}  // namespace

// Returns the whole content of path; throws FormatError with the path and the OS reason.
std::vector<uint8_t> ReadFile(const std::string& path) {
  // O_NONBLOCK: a FIFO is refused below instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) Fail("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    Fail("cannot stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw FormatError(path + ": cannot read " + KindOfFile(st.st_mode) + "; give a file");
  }
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      Fail("cannot read", path, e);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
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

// Writes bytes to path through a temporary file in the same directory and a rename, so a
// failure never leaves a partial output; throws FormatError with the path and the OS reason.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  CheckOutputPath(path);
  std::string temp = path + ".tmpXXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) Fail("cannot create a temporary file beside it", path, errno);
  auto abandon = [&](const char* what, int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    Fail(what, path, error);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("cannot write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0) abandon("cannot set permissions of", errno);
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
}

}  // namespace image
