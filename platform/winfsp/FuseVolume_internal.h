// The FUSE side of a file system: the mount, the dispatcher loop and the notification worker.
// Private to platform/winfsp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory_resource>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unordered_map>
#include <unordered_set>

#include "platform/winfsp/KernelNameTable.h"
#include "platform/winfsp/WinFsp.h"

struct fuse;

namespace tovi {

// Thread-safety: the lifecycle calls (mount, start, stop, destroy) come from one controlling
// thread; the dispatcher threads only read the fields fixed before the loop starts.
struct FspFuseVolume {
  FSP_FILE_SYSTEM* file_system = nullptr;
  std::string mount_point;  // UTF-8, absolute
  std::u16string mount_point_wide;
  struct fuse* fuse = nullptr;
  bool mounted = false;
  // The kernel's connection number of the mount, read when it was made: a lazy unmount
  // (fusermount3 -u -z) takes the mount out of mountinfo while files keep the connection open,
  // and the stop must still be able to abort it. -1 when unknown.
  long connection = -1;
  // The session writes through this layer (WriteAnswer in WinFsp.cpp), set at the mount.
  bool answers_own = false;
  double entry_timeout = 1.0;  // seconds, from FileInfoTimeout
  bool read_only = false;
  bool allow_other = false;  // other users may use the mount (FUSE allow_other)
  bool no_exec = false;      // the kernel runs no program from the mount
  bool no_atime = false;     // the kernel asks no access-time updates
  // Set at the kernel's INIT; the first request after it sets the kernel's read-ahead of the
  // mount (the INIT reply would cap a value set before it).
  std::atomic<bool> read_ahead_pending{false};

  std::thread loop;
  bool started = false;
  std::atomic<bool> loop_running{false};
  // The dispatcher threads kept however long they wait for a request, and how long one more
  // waits before it leaves (FspFileSystemSetDispatcherIdle); fixed before the loop starts.
  unsigned kept_dispatchers = 4;
  std::chrono::milliseconds dispatcher_idle{10000};
  // The dispatcher threads running now.
  std::atomic<unsigned> dispatcher_threads{0};

  // Serialises notification batches (NotifyBegin .. NotifyEnd).
  std::timed_mutex notify_lock;
  // Guards `pending` and `stop_notifier`; the notifier thread waits on `pending_cv`.
  std::mutex pending_mutex;
  std::condition_variable pending_cv;
  std::deque<std::string> pending;  // FUSE paths to invalidate
  // FUSE paths of names gone from the file system: the kernel drops its entry of each (and
  // the node's attributes and pages), so that the next use of the name looks it up again.
  // The node's attributes are dropped before that, on the thread that hands the name over
  // (FspFileSystemNotify), which may be serving a listing.
  struct GoneName {
    std::string path;
    std::chrono::steady_clock::time_point due;  // not taken up before (see gone_names_hold)
  };
  std::deque<GoneName> pending_gone;
  // How long the notifier holds a gone name back after it was handed over: zero, unless a test
  // sets TOVI_TEST_HOLD_GONE_NAMES_MS to stand for a notifier thread that is late under load.
  std::chrono::milliseconds gone_names_hold{0};
  bool stop_notifier = true;  // false while the dispatcher runs
  std::thread notifier;

  // Guards `link_names`: the FUSE paths under which getattr has seen each hard-linked regular
  // file (by index number). The kernel keeps one node per name, so a change through one name
  // invalidates the cached attributes and pages of the others before the change is answered.
  std::mutex link_names_mutex;
  std::unordered_map<UINT64, std::unordered_set<std::string>> link_names;

  // Guards `kernel_sizes` and `listed_files`: the size getattr last answered for each regular
  // file's FUSE path, which the kernel keeps as long as its attributes, and the regular files a
  // listing handed over with their attributes (a hash of each FUSE path: a listing notes every
  // file it shows, and their sizes are not noted). An open that finds another size than the
  // one noted (the object was replaced elsewhere) makes the kernel drop them before the first
  // read. Each is cleared when it grows past a bound; a path not in `kernel_sizes` counts as
  // changed. Their entries come from a pool of their own, given back whole when the tables
  // are cleared: a listing makes them one by one among its own short-lived allocations, and
  // there each would keep an allocator page from going back to the system once the listing's
  // memory is freed.
  std::mutex kernel_sizes_mutex;
  std::pmr::unsynchronized_pool_resource kernel_sizes_pool;
  std::pmr::unordered_map<std::pmr::string, UINT64> kernel_sizes{&kernel_sizes_pool};
  std::pmr::unsynchronized_pool_resource listed_files_pool;
  std::pmr::unordered_set<uint64_t> listed_files{&listed_files_pool};

  // Guards `kept_numbers` and `number_holders`: the inode numbers kept across renames. The file
  // systems number an entry by a hash of its name, so a renamed entry would take its new name's
  // number: the layer answers the number shown before the rename instead, for the mount's life
  // (`kept_numbers`: FUSE path -> number), a new hard link shows the number of its file, and a
  // name whose own number an entry moved elsewhere holds gets a number of its own
  // (`number_holders`: number -> the paths it is shown for, several for a hard-linked file).
  std::mutex kept_numbers_mutex;
  std::unordered_map<std::string, UINT64> kept_numbers;
  std::unordered_map<UINT64, std::unordered_set<std::string>> number_holders;
  UINT64 fresh_numbers = 0;  // numbers handed out so far to names whose own one was held

  // Guards `hidden_names` and `context_users`: the names libfuse gave files removed while open
  // (an unlink or a rename over them), each with the open handles of the file, which answer
  // for it until the last release (FuseOperations.cpp says how); and the number of handles of
  // each file context that more than one handle shares. Lock order: handles_mutex before it.
  struct HiddenFile {
    std::vector<void*> handles;  // the file's open handles, one that writes first
    bool unlinked = false;       // libfuse unlinked the name while a handle was still open
  };
  std::mutex hidden_mutex;
  std::unordered_map<std::string, HiddenFile> hidden_names;
  std::unordered_map<void*, unsigned> context_users;
  // Also guarded by hidden_mutex: one writing handle of each kernel node that a request with a
  // handle named (a write through it), so that a change of attributes the kernel sends for the
  // node without a handle (fchmod, futimens, fchown) is served by that open file instead of an
  // open of its name. The kernel keeps the node until the release of each of its handles has
  // been answered, and the release drops the handle from here first.
  std::unordered_map<uint64_t, void*> node_handles;

  // Guards `renaming_to`: the FUSE paths a rename is under way onto (one entry per rename),
  // and `looking_up`: the paths a look-up request is under way for (one entry per look-up).
  // A look-up of a path in `renaming_to` waits for the rename, and a rename onto a path in
  // `looking_up` for the look-ups (`renamed` is told when either ends): during a rename over
  // an open file the name holds no object for a moment, and a look-up then would give the
  // kernel the file the rename is about to replace; and a look-up overlapping a rename can
  // pair the attributes of one file with the node of the other.
  std::mutex renaming_mutex;
  std::condition_variable renamed;
  std::unordered_multiset<std::string> renaming_to;
  std::unordered_multiset<std::string> looking_up;
  uint64_t renames_begun = 0;  // counts the renames that began (guarded by renaming_mutex)

  // Guards `dir_nodes`: the kernel's node id of each directory (by FUSE path) that a request
  // named, as the parent of a name (a look-up, a create) or as itself (a listing). A name
  // gone from the file system is dropped from the kernel's cache of its directory by that id:
  // an invalidation of the name's node alone leaves the entry, and the kernel then takes the
  // name for one whose node it cannot describe (an open to create the name failed with
  // ENOENT). A rename of a directory moves the ids below it with it; the table is cleared when
  // it grows past a bound, and a directory not in it has only its names' nodes invalidated.
  std::mutex dir_nodes_mutex;
  std::unordered_map<std::string, uint64_t> dir_nodes;

  // Guards `kernel_names`: by directory (FUSE path), the names of it this layer handed the
  // kernel an entry of (a look-up, a create, a rename, a listing). A complete listing of the
  // directory that leaves out a name noted before the listing began has the kernel drop it
  // (FuseOperations.cpp, DropNamesLeftOut): the file system may have no record of such a name
  // left (records expire and are collected), and then nothing else tells the kernel, which
  // keeps entries and attributes until told, that another client removed it. A name noted
  // after the listing began (made meanwhile) is never dropped by it. The table holds at most
  // 16 MiB of names (it is emptied when it grows past that, and the listing after that drops
  // nothing).
  std::mutex kernel_names_mutex;
  KernelNameTable kernel_names{size_t{16} << 20};

  // Guards `handles`: the open FUSE handles, so that the contexts of requests the kernel never
  // released (the connection ended first) are cleaned up and closed at stop.
  std::mutex handles_mutex;
  std::unordered_set<void*> handles;
};

// Cleans up and closes every handle still open; called once the dispatcher has ended.
void ReleaseRemainingHandles(FspFuseVolume* volume);
// The device numbers ("major:minor") of the FUSE mount at `dir` from /proc/self/mountinfo,
// empty when none is mounted there.
std::string FuseMountDevice(const std::string& dir);

// The operation table handed to fuse_new (FuseOperations.cpp).
const struct fuse_operations* FuseOperationsTable();
// Ends the marks the calling dispatcher thread's request made on names (a rename onto one, a
// look-up of one): libfuse has moved or found the name's node by then. Called once the
// request has been served.
void EndRequestMarks();

// Counts of dispatchers started and still running in this process, for the service host.
int StartedDispatcherCount();
int RunningDispatcherCount();

// The layer's diagnostics through the installed sink (FspSetLogSink); nothing without one.
bool LayerLogEnabled(int level);
void LayerLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes one debug-log line when the file system's mask is nonzero and a handle is set.
void DebugLogLine(FSP_FILE_SYSTEM* file_system, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Characters Windows forbids in names (1-31, " * : < > ? \ |) cannot stand for themselves in a
// UTF-16 path, where "\" separates names; inside a name they travel as U+F000 plus the
// character. ReservedToPrivateUse maps a POSIX name (or a path with "/" separators, which it
// leaves alone) into that form; PrivateUseToReserved maps such a name back.
void ReservedToPrivateUse(std::u16string* text);
void PrivateUseToReserved(std::u16string* text);

// The opcode of the kernel request (FUSE_UNLINK, FUSE_RENAME, ...) the calling dispatcher
// thread serves; 0 outside a request.
uint32_t CurrentRequestOpcode();
// The kernel's number of that request; 0 outside a request.
uint64_t CurrentRequestUnique();
// The node id that request names (the header's: the parent directory of a look-up or a
// create, the node itself of a getattr or a listing); 0 outside a request.
uint64_t CurrentRequestNode();
// Has the kernel drop the cached attributes of the node at FUSE path `path` now, on the
// calling thread, and nothing else of it (neither its entry nor its pages): the next stat of
// the name asks getattr, which finds it gone (or, for a name made again meanwhile, answers
// what it holds now). Safe inside a listing of the name's directory. Nothing is done with
// libfuse's own writer of answers. False when libfuse holds no node for the path (then the
// kernel holds no entry of it either).
bool DropAttributesNow(FspFuseVolume* volume, const std::string& path);
// Notes `node` as the kernel's id of the directory at FUSE path `dir` (see dir_nodes).
void NoteDirectoryNode(FspFuseVolume* volume, const std::string& dir, uint64_t node);
// The directory ids below `from` (and its own) move to `to`: a rename moved the directory.
void MoveDirectoryNodes(FspFuseVolume* volume, const std::string& from, const std::string& to);
// Notes that this layer's open handler serves the calling dispatcher thread's request (an
// open libfuse answers without it is told apart so).
void NoteOpenServed();

// Sets / clears the calling thread's operation context.
void SetOperationContext(FSP_FILE_SYSTEM_OPERATION_CONTEXT* context);

}  // namespace tovi
