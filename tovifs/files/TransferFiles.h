// Files whose bytes move through an external transfer program started as a child process and
// spoken to over its standard input and output (argv: name, mode, path):
//   "rnd"  RangeClientFile: each read sends "S <offset>\nR <length>\n" and reads that many
//          bytes back; close sends "q".
//   "down" SeqClientFile: reads the object from its start.
//   "up"   SeqClientWriteFile: writes the object from its start; close ends the input and
//          waits for the program.
// The end of the program's output is answered by its exit status: 0 is the end of the data,
// another status an error (HelperStatusToErrno). Every operation returns -1 with errno on
// failure and 0 on a clean end. Diagnostic lines go to standard error.
//
// One thread uses a file at a time (the core's file lock); the write file's flag word is atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tovifs/files/UnCachedReaderWriterFile.h"
#include "tovifs/foundation/ChildProcess.h"

namespace tovi {

// The errno value for an exit status of the transfer program (0 for 0, EIO when unknown).
int HelperStatusToErrno(int status);

// How the program is started: its path, and what runs just before the start.
struct HelperLaunch {
  std::string program;
  std::function<void()> pre_start = [] {};
};

// The name the program sees as argv[0] of the reading modes.
inline constexpr const char* kTransferProgramName = "vaduvozevudad";

// The transfer program of one file: how it is started, and the child once it is. Not
// thread-safe (its file's lock serialises it).
class TransferProgram {
 public:
  explicit TransferProgram(HelperLaunch launch) : launch_(std::move(launch)) {}
  // Starts the program in `mode` on `path`; false with errno when it cannot start.
  bool Start(const char* argv0, const char* mode, const std::string& path);
  bool Running() const { return process_ != nullptr && process_->IsRunning(); }
  // Whether the program was started (it may have ended since).
  bool Started() const { return started_; }
  const HelperLaunch& launch() const { return launch_; }
  ChildProcess* process() { return process_.get(); }

 private:
  const HelperLaunch launch_;
  std::unique_ptr<ChildProcess> process_;
  bool started_ = false;
};

// The files below keep their TransferProgram as their client tag; flush and the
// queued reads are not supported (ENOTSUP).
class RangeClientFile : public UnCachedReaderFile {
 public:
  // Starts the program ("rnd").
  RangeClientFile(std::string path, int64_t size, HelperLaunch launch);
  ~RangeClientFile() override;
  // Reads at the position and moves it on. A range cut short by the program's failure
  // returns its part; the next read reports the failure.
  int64_t read(void* buffer, uint64_t length) override;
  int64_t pread(void* buffer, uint64_t length, int64_t offset) override;
  int64_t write(const void*, uint64_t) override;
  int64_t lseek(int64_t offset, int whence) override;
  int close() override;

 private:
  int64_t ReadAt(void* buffer, uint64_t length, uint64_t offset);
  TransferProgram program_;
  int status_ = 0;  // errno to report once the program has ended
};

class SeqClientFile : public UncachedSeqReaderFile {
 public:
  // Starts the program ("down"). `size` -1: unknown.
  SeqClientFile(std::string path, int64_t size, HelperLaunch launch);
  ~SeqClientFile() override;
  int64_t read(void* buffer, uint64_t length) override;
  int64_t write(const void*, uint64_t) override;
  // Only where the stream stands: SEEK_SET to the position, SEEK_CUR 0, SEEK_END 0 (the size).
  int64_t lseek(int64_t offset, int whence) override;
  int close() override;

 private:
  TransferProgram program_;
};

// Its write flag word has kProgramStarted once the program runs.
class SeqClientWriteFile : public UnCachedWriterFile {
 public:
  // Starts the program ("up") when `flags` has O_CREAT or O_TRUNC; otherwise the first
  // zero-length write starts it (an existing object is emptied first).
  SeqClientWriteFile(std::string path, int flags, HelperLaunch launch);
  ~SeqClientWriteFile() override;
  int64_t read(void*, uint64_t) override;
  // At the end of what was sent; beyond it the gap is sent as zeros; behind it EPIPE.
  // Without create or truncate (and no zero-length write first): EINVAL.
  int64_t write(const void* buffer, uint64_t length) override;
  int64_t lseek(int64_t offset, int whence) override;
  // Ends the input and waits: 0 when the program stored the object, else -1 with errno.
  int close() override;

 private:
  int64_t Send(const char* data, uint64_t length);
  // Starts the program ("up") and marks the word; false with errno.
  bool StartUpload();
  TransferProgram program_;
};

}  // namespace tovi
