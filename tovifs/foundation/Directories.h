// Per-user and per-process locations of tovifs: home, configuration and credentials
// directories, and the per-user state directory that holds temporary files, logs and the
// record store's defaults. Every directory returned ends with "/", so callers append names
// directly; "" means "not available".
//
// The variables that steer these paths (TOVI_CONFIG_HOME, TOVI_CREDENTIALS, XDG_*, HOME) are
// taken from the environment the process started with, never from later changes made through
// the mounted volume, so that nobody but the mounting user decides where files are read from
// or written to.
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <string>

namespace tovi {

// The user's home directory ($HOME, else the password database). On failure "" and, when
// `warn`, "Warning: Could not find user home directory." on standard error.
std::string GetHomeDirectory(bool warn);

// The user's configuration base ($XDG_CONFIG_HOME, else ~/.config). On failure "" and, when
// `warn`, "Warning: Could not find user config directory." on standard error.
std::string GetLocalAppDataDirectory(bool warn);

// TOVI_CONFIG_HOME (separator added; an empty value stays empty), else
// GetLocalAppDataDirectory + "Quillbridge/" ("Quillbridge/" alone when that is not found).
std::string GetConfigDirectory(bool warn);

// TOVI_CREDENTIALS + "bindpoint/" when it names an existing path; else the configuration
// directory's "creds/bindpoint/" when that exists; else "".
std::string GetCredentialsDirectory(bool warn);

// The per-user state directory, created 0700 on first use: $XDG_RUNTIME_DIR/quillbridge/,
// else (unset or unusable) ~/.cache/quillbridge/. An existing directory is used only when it
// is a real directory (not a symbolic link) owned by this user; its mode is then narrowed to
// 0700. "" when neither can be made safe. This stands in for the system temporary path: shared
// folders such as /tmp are never used for our files.
std::string GetUserStateDirectory();

// Where the bytes of uploads that could not be stored are kept for the user, created 0700 on
// first use: $XDG_DATA_HOME/quillbridge/recovery/, else ~/.local/share/quillbridge/recovery/
// (the same checks as the state directory: a real directory owned by this user). "" when it
// cannot be made safe.
std::string GetRecoveryDirectory();
// The same directory and the same checks, with one look at a directory that is already there
// and private (it is made, or its mode mended, only when it is not).
std::string GetPrivateRecoveryDirectory();

// Where each process keeps the journal of the multipart uploads it opened and has not ended,
// created 0700 on first use: $XDG_DATA_HOME/quillbridge/uploads/, else
// ~/.local/share/quillbridge/uploads/ (the same checks as the recovery directory). "" when it
// cannot be made safe.
std::string GetUploadJournalDirectory();

// Same as GetUserStateDirectory (the place of temporary files).
std::string GetSystemTempPath();

// The process temporary directory: the system temporary path once it was found usable (a
// directory this user may search and write), cached per source path. "" when unusable.
std::string GetProcessTempDirectory();

// Creates `dir` and its missing parents with `mode` (each level created from the top down).
// Returns true when the directory exists afterwards. On failure sets errno.
bool CreateDirectories(const std::string& dir, int mode);

// Adds "/" when the text ends in neither "/" nor "\"; an empty text stays empty.
std::string WithTrailingSeparator(std::string path);

}  // namespace tovi
