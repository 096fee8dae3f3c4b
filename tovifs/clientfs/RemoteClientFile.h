// The base of the open files of the object-storage back ends. Adds no operations; the
// open-file layer derives its cloud files from it.
#pragma once

#include "tovifs/clientfs/ClientFile.h"

namespace tovi {

class RemoteClientFile : public NamedClientFile {};

}  // namespace tovi
