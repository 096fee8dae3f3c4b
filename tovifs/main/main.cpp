// tovifs: presents cloud object storage as a mounted file system.
#include <string>
#include <vector>

#include "platform/winfsp/WinFsp.h"
#include "tovifs/winfsp/ServiceEntry.h"

int main(int argc, char** argv) {
  // args owns the converted text and wide only points into it. args has its full size from the
  // start, because growing it could move the strings. The extra null pointer ends the list, as in
  // argv.
  std::vector<std::u16string> args(static_cast<size_t>(argc));
  std::vector<char16_t*> wide(static_cast<size_t>(argc) + 1, nullptr);
  for (int i = 0; i < argc; ++i) {
    tovi::Utf8ToUtf16(argv[i], &args[static_cast<size_t>(i)]);
    wide[static_cast<size_t>(i)] = args[static_cast<size_t>(i)].data();
  }
  return tovi::frontend::wmain(argc, wide.data());
}
