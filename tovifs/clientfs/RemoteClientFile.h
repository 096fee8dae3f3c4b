// The base of the open files of the object-storage back ends; the open-file layer derives its
// cloud files from it. Thread safety is that of the concrete file.
#pragma once

#include "tovifs/clientfs/ClientFile.h"

namespace tovi {

class RemoteClientFile : public NamedClientFile {
 public:
  // The cloud-side close: what a file must finish in the cloud when it is closed. A read file
  // has nothing to finish. 0, or -1 with errno.
  virtual int Close() { return 0; }
};

}  // namespace tovi
