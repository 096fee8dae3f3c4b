// The tests' own transfer program. argv: name, mode ("rnd", "down", "up"), path. The object is
// the local file at path. TRANSFER_LIMIT=N ends the output after N bytes; TRANSFER_STATUS=S is
// the exit status at the end (default 0); a missing object exits 11.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long g_limit = -1;
int g_status = 0;

bool Send(const char* data, size_t size) {
  if (g_limit >= 0 && static_cast<long long>(size) > g_limit)
    size = static_cast<size_t>(g_limit);
  while (size > 0) {
    const ssize_t n = ::write(1, data, size);
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<size_t>(n);
    if (g_limit >= 0)
      g_limit -= n;
  }
  return g_limit != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    return 1;
  if (const char* l = std::getenv("TRANSFER_LIMIT"))
    g_limit = std::atoll(l);
  if (const char* s = std::getenv("TRANSFER_STATUS"))
    g_status = std::atoi(s);
  const std::string mode = argv[1];
  char buffer[65536];
  if (mode == "up") {
    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
      return 11;
    ssize_t n;
    while ((n = ::read(0, buffer, sizeof(buffer))) > 0)
      if (::write(fd, buffer, static_cast<size_t>(n)) != n)
        return 5;
    ::close(fd);
    return g_status;
  }
  const int fd = ::open(argv[2], O_RDONLY);
  if (fd < 0)
    return 11;
  if (mode == "down") {
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
      if (!Send(buffer, static_cast<size_t>(n)))
        break;
    return g_status;
  }
  if (mode != "rnd")
    return 1;
  FILE* in = ::fdopen(0, "r");
  unsigned long long offset = 0;
  unsigned long long length = 0;
  for (;;) {
    const int c = std::fgetc(in);
    if (c == EOF || c == 'q')
      return 0;
    std::ungetc(c, in);
    char line[64];
    if (std::fgets(line, sizeof(line), in) == nullptr ||
        std::sscanf(line, "S %llu", &offset) != 1)
      return 6;
    if (std::fgets(line, sizeof(line), in) == nullptr ||
        std::sscanf(line, "R %llu", &length) != 1)
      return 6;
    while (length > 0) {
      const size_t want = length < sizeof(buffer) ? static_cast<size_t>(length) : sizeof(buffer);
      const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset));
      if (n <= 0)
        return g_status;  // past the end: the output ends
      if (!Send(buffer, static_cast<size_t>(n)))
        return g_status;
      offset += static_cast<unsigned long long>(n);
      length -= static_cast<unsigned long long>(n);
    }
  }
}
