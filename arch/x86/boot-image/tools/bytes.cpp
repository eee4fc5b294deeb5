#include "bytes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace mkimage {

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

bool read_file(const std::string& path, Bytes& out, std::string& err) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    err = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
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
  std::vector<std::string> temps;
  auto drop_temps = [&] {
    for (const auto& t : temps) ::unlink(t.c_str());
  };
  for (const auto& f : files) {
    std::string tmp = f.path + ".tmp." + std::to_string(::getpid());
    temps.push_back(tmp);
    if (!write_whole(tmp, *f.bytes, err)) {
      drop_temps();
      return false;
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (std::rename(temps[i].c_str(), files[i].path.c_str()) != 0) {
      err = files[i].path + ": cannot rename into place: " + std::strerror(errno);
      // Outputs renamed so far would not match the rest: take them back out.
      for (size_t j = 0; j < i; ++j) ::unlink(files[j].path.c_str());
      for (size_t j = i; j < files.size(); ++j) ::unlink(temps[j].c_str());
      return false;
    }
  }
  return true;
}

}  // namespace mkimage
