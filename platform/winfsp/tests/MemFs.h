// A small in-memory file system written against the interface table, mounted through the
// layer for the tests. It can also inject faults (a callback answering a chosen status) and
// hold reads at a gate; tests that use those say so.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/winfsp/WinFsp.h"

namespace tovi::testing {

// Thread-safe: one mutex guards the tree; the gate has its own.
class MemFs {
 public:
  struct Options {
    ULONG threads = 8;
    // With kept_threads set, the dispatcher keeps that many threads and ends one more after
    // idle_ms without a request; else the layer's defaults hold.
    ULONG kept_threads = 0;
    ULONG idle_ms = 0;
    bool read_only = false;
    UINT32 file_info_timeout = 1000;  // ms
  };

  MemFs();
  ~MemFs();
  MemFs(const MemFs&) = delete;
  MemFs& operator=(const MemFs&) = delete;

  // Creates the file system, mounts it on `dir` and starts the dispatcher.
  NTSTATUS Mount(const std::string& dir, const Options& options);
  // Stops the dispatcher and deletes the file system (idempotent).
  void Unmount();
  FSP_FILE_SYSTEM* file_system() { return file_system_; }

  // Fault injection: the next `count` calls of callback `op` ("Open", "Flush", "Read", ...)
  // answer `status` without doing anything. "CleanupDelete" makes the next deleting Cleanup
  // (which has no result) silently keep the file.
  void InjectFault(const std::string& op, NTSTATUS status, int count = 1);

  // Reads of names that begin with "gate" wait until `parties` reads are inside at once (or
  // until a bounded wait of 30 s ends, which answers STATUS_IO_DEVICE_ERROR).
  void SetReadGate(int parties);

  // Changes a file's content behind the kernel's back (as a remote change would).
  bool ReplaceContent(const std::u16string& name, const std::string& data);

  // Removes the file `name` behind the kernel's back and tells nobody, as a file system that
  // keeps no record of the name any more would (open handles keep their file).
  bool RemoveQuietly(const std::u16string& name);

  // The next listing of the parent of `name` hands the name over as gone (a notification of
  // its removal), from inside the listing callback and under the file system's own lock, as a
  // file system that learns of a removal from a listing does. With `remove` the name leaves the
  // tree behind the kernel's back first (open handles keep their file); without, it stays (a
  // name made again after the listing that missed it was taken).
  void GoneAtNextListing(const std::u16string& name, bool remove);

  int monitors_added() const { return monitors_added_.load(); }
  int monitors_removed() const { return monitors_removed_.load(); }
  UINT64 last_create_pid() const { return last_create_pid_.load(); }
  UINT64 last_create_uid() const { return last_create_uid_.load(); }
  int ea_reads() const { return ea_reads_.load(); }

  struct Node;
  struct Open;

 private:
  static MemFs* Self(FSP_FILE_SYSTEM* fs);
  bool TakeFault(const char* op, NTSTATUS* status);
  std::shared_ptr<Node> Find(const std::u16string& name);
  NTSTATUS ParentOf(const std::u16string& name);
  void Fill(const Node& node, FSP_FSCTL_FILE_INFO* info);

  static NTSTATUS GetVolumeInfo(FSP_FILE_SYSTEM*, FSP_FSCTL_VOLUME_INFO*);
  static NTSTATUS GetSecurityByName(FSP_FILE_SYSTEM*, PWSTR, PUINT32, PSECURITY_DESCRIPTOR,
                                    SIZE_T*);
  static NTSTATUS OpenCb(FSP_FILE_SYSTEM*, PWSTR, UINT32, UINT32, PVOID*, FSP_FSCTL_FILE_INFO*);
  static NTSTATUS CreateEx(FSP_FILE_SYSTEM*, PWSTR, UINT32, UINT32, UINT32, PSECURITY_DESCRIPTOR,
                           UINT64, PVOID, ULONG, BOOLEAN, PVOID*, FSP_FSCTL_FILE_INFO*);
  static NTSTATUS Overwrite(FSP_FILE_SYSTEM*, PVOID, UINT32, BOOLEAN, UINT64,
                            FSP_FSCTL_FILE_INFO*);
  static void Cleanup(FSP_FILE_SYSTEM*, PVOID, PWSTR, ULONG);
  static void Close(FSP_FILE_SYSTEM*, PVOID);
  static NTSTATUS Read(FSP_FILE_SYSTEM*, PVOID, PVOID, UINT64, ULONG, PULONG);
  static NTSTATUS Write(FSP_FILE_SYSTEM*, PVOID, PVOID, UINT64, ULONG, BOOLEAN, BOOLEAN, PULONG,
                        FSP_FSCTL_FILE_INFO*);
  static NTSTATUS Flush(FSP_FILE_SYSTEM*, PVOID, FSP_FSCTL_FILE_INFO*);
  static NTSTATUS GetFileInfo(FSP_FILE_SYSTEM*, PVOID, FSP_FSCTL_FILE_INFO*);
  static NTSTATUS SetBasicInfo(FSP_FILE_SYSTEM*, PVOID, UINT32, UINT64, UINT64, UINT64, UINT64,
                               FSP_FSCTL_FILE_INFO*);
  static NTSTATUS SetFileSize(FSP_FILE_SYSTEM*, PVOID, UINT64, BOOLEAN, FSP_FSCTL_FILE_INFO*);
  static NTSTATUS Rename(FSP_FILE_SYSTEM*, PVOID, PWSTR, PWSTR, BOOLEAN);
  static NTSTATUS GetSecurity(FSP_FILE_SYSTEM*, PVOID, PSECURITY_DESCRIPTOR, SIZE_T*);
  static NTSTATUS SetSecurity(FSP_FILE_SYSTEM*, PVOID, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
  static NTSTATUS ReadDirectory(FSP_FILE_SYSTEM*, PVOID, PWSTR, PWSTR, PVOID, ULONG, PULONG);
  static NTSTATUS GetReparsePoint(FSP_FILE_SYSTEM*, PVOID, PWSTR, PVOID, PSIZE_T);
  static NTSTATUS SetReparsePoint(FSP_FILE_SYSTEM*, PVOID, PWSTR, PVOID, SIZE_T);
  static NTSTATUS SetDelete(FSP_FILE_SYSTEM*, PVOID, PWSTR, BOOLEAN);
  static NTSTATUS GetEa(FSP_FILE_SYSTEM*, PVOID, PFILE_GET_EA_INFORMATION, ULONG, PVOID, ULONG,
                        PULONG);
  static NTSTATUS SetEa(FSP_FILE_SYSTEM*, PVOID, PFILE_FULL_EA_INFORMATION, ULONG,
                        FSP_FSCTL_FILE_INFO*);
  static NTSTATUS MonitorAdded(FSP_FILE_SYSTEM*, PVOID, PWSTR);
  static NTSTATUS MonitorRemoved(FSP_FILE_SYSTEM*, PVOID, PWSTR);

  FSP_FILE_SYSTEM_INTERFACE interface_{};
  FSP_FILE_SYSTEM* file_system_ = nullptr;
  bool read_only_ = false;

  std::mutex mutex_;  // guards tree_, next_index_, faults_, gone_at_listing_
  std::map<std::u16string, std::shared_ptr<Node>> tree_;  // full name -> node
  UINT64 next_index_ = 100;
  std::map<std::string, std::pair<NTSTATUS, int>> faults_;
  std::map<std::u16string, bool> gone_at_listing_;  // name -> remove (guarded by mutex_)

  std::mutex gate_mutex_;  // guards gate_parties_, gate_inside_
  std::condition_variable gate_cv_;
  int gate_parties_ = 0;
  int gate_inside_ = 0;

  std::atomic<int> monitors_added_{0};
  std::atomic<int> monitors_removed_{0};
  std::atomic<UINT64> last_create_pid_{0};
  std::atomic<UINT64> last_create_uid_{0};
  std::atomic<int> ea_reads_{0};
};

}  // namespace tovi::testing
