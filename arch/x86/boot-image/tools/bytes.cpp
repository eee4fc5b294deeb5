/*
 * Reads input files whole, writes output files as a group, and formats numbers and raw bytes for
 * error messages. Failures come back as false with a message in `err` that starts with the path.
 * For output, write_files_atomically first has write_whole put the full contents in temporary
 * files, and starts replacing real paths after the last of them is complete. A failure in that
 * second phase is undone from hard links to the previous files.
 */
#include "bytes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mkimage {

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The backslash is escaped too, so an escape in the result cannot be confused with text from the
// file: a newline byte becomes \x0a and a backslash \x5c.
std::string shown(const std::string& bytes) {
  std::string out;
  for (const char ch : bytes) {
    // Without the unsigned cast a signed char of 0x80 would widen to a negative int and print as
    // ffffff80.
    const unsigned char b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out.push_back(ch);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", b);
      out += esc;
    }
  }
  return out;
}

namespace {

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "another kind of file";
}

}  // namespace

bool read_file(const std::string& path, Bytes& out, std::string& err) {
  // Opened without waiting, so that a pipe with no writer is refused
  // rather than waited for.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // The type test uses the open descriptor, so it describes the same file that is read below, even
  // if the path is renamed meanwhile.
  if (::fstat(fd, &st) != 0) {
    err = path + ": cannot open: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = path + ": not a regular file (" + file_kind(st.st_mode) + ")";
    ::close(fd);
    return false;
  }
  // From here the stream owns fd, and fclose closes both; the paths above must close fd
  // themselves.
  FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    err = path + ": cannot open: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  // The error flag has to be taken before fclose, which ends the life of the stream.
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) {
    err = path + ": read error";
    return false;
  }
  return true;
}

static bool write_whole(const std::string& path, const Bytes& bytes, std::string& err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    err = path + ": cannot create: " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes at `done`; an interrupted call is
  // repeated.
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = path + ": write error: " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += size_t(w);
  }
  if (::close(fd) != 0) {
    err = path + ": write error: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool write_files_atomically(const std::vector<OutputFile>& files, std::string& err) {
  // The process id keeps concurrent runs from sharing temporary names.
  const std::string tag = "." + std::to_string(::getpid());
  std::vector<std::string> temps, olds;
  for (const auto& f : files) {
    temps.push_back(f.path + ".tmp" + tag);
    olds.push_back(f.path + ".old" + tag);
  }
  auto drop = [&](const std::vector<std::string>& names) {
    for (const auto& t : names) ::unlink(t.c_str());
  };
  for (size_t i = 0; i < files.size(); ++i) {
    if (!write_whole(temps[i], *files[i].bytes, err)) {
      drop(temps);
      return false;
    }
  }
  // Every output but the last keeps its existing file under a second name
  // until all are in place, so that a failed rename can put back every
  // earlier one as it was.
  std::vector<bool> kept(files.size(), false);
  auto restore = [&](size_t upto) {
    for (size_t j = 0; j < upto; ++j) {
      if (kept[j])
        std::rename(olds[j].c_str(), files[j].path.c_str());
      else
        ::unlink(files[j].path.c_str());
    }
  };
  for (size_t i = 0; i < files.size(); ++i) {
    if (i + 1 < files.size()) {
      ::unlink(olds[i].c_str());
      // The link gives the existing file a second name, so the rename below replaces the path and
      // leaves the old contents reachable. ENOENT means there was no file, and restore then
      // removes the new one.
      if (::link(files[i].path.c_str(), olds[i].c_str()) == 0) {
        kept[i] = true;
      } else if (errno != ENOENT) {
        err = files[i].path + ": cannot keep the existing file while replacing it: " + std::strerror(errno);
        restore(i);
        drop(temps);
        return false;
      }
    }
    if (std::rename(temps[i].c_str(), files[i].path.c_str()) != 0) {
      err = files[i].path + ": cannot rename into place: " + std::strerror(errno);
      // A failed rename leaves this path untouched, so its spare link is simply dropped;
      // restore(i) handles the earlier paths.
      if (kept[i]) ::unlink(olds[i].c_str());
      restore(i);
      drop(temps);
      return false;
    }
  }
  for (size_t i = 0; i < files.size(); ++i)
    if (kept[i]) ::unlink(olds[i].c_str());
  return true;
}

}  // namespace mkimage
