// Small shared services of the file-system core that other subsystems call too: the download
// chunk size and its number parser, the full text of a location; path splitting and the running
// program's directory come from the foundation (ModulePath.h).
#pragma once

#include <cstdint>
#include <string>

#include "tovifs/foundation/ModulePath.h"

namespace tovi {

struct CLOUDURI;

// Decimal unsigned 64-bit number in the manner of strtoull base 10 (leading white space and a
// sign accepted, a minus sign wraps, conversion stops at the first non-digit). Throws
// std::invalid_argument without any digit and std::out_of_range on overflow. errno is kept.
uint64_t StrToULong(const char* text);

// The full text of a location: CLOUDURI::ToString followed by the prefix and the name, joined
// by one "/" when the prefix does not end with one and the name does not begin with one; a "/"
// at the start of the joined part is dropped.
std::string CloudUriToFullString(const CLOUDURI& location);

// The download chunk size in bytes from TOVI_DL_CHUNK_SZ (mebibytes, read at each call):
// unset or without leading digits 8 MiB; 0 gives 1 MiB; above 16, or beyond 64 bits, 16 MiB.
uint32_t GetDownloadChunkSize();

}  // namespace tovi
