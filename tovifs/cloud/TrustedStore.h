// The credential store's files as tovifs trusts them: a pairing record, and the credential
// file it names, are read only from directories of the store owned by this user and written
// by nobody else, as private regular files of bounded size (TrustedFile.h); a record must
// parse, and its credential path must lie inside the store. A refusal names the path and the
// reason; nothing read from a refused file is used (no default endpoint stands in for it).
//
// Thread-safe: the functions keep no state.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tovi {

// The longest pairing record read (64 KiB; tovimgr writes a few hundred bytes).
inline constexpr uint64_t kMaxPairingRecordBytes = uint64_t{64} << 10;

// Why a file at `path` below the store directory `store` (ending with "/") may not be
// trusted because of a directory on the way: the store itself and every directory between it
// and the file. "" when none is refused; else a text naming the directory and the reason.
std::string StoreDirectoriesProblem(const std::string& store, const std::string& path);

// Reads the pairing record at `path` of the store `store`. On success true with the parsed
// object in *record; else false with *problem ("the pairing record PATH is refused: it ...").
bool ReadPairingRecord(const std::string& store, const std::string& path, nlohmann::json* record,
                       std::string* problem);

// The full path of the credential file `credpath` of a record of the store `store` (a relative
// one is taken from the store): empty with *problem when it leaves the store (a ".." element, a
// NUL, an absolute path elsewhere) or a directory on the way is refused.
std::string StoreCredentialPath(const std::string& store, const std::string& credpath,
                                std::string* problem);

}  // namespace tovi
