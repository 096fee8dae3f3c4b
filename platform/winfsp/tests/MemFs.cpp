// The in-memory test file system.
#include "platform/winfsp/tests/MemFs.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tovi::testing {

// Serves a file tree held in memory through the WinFsp callback table, with hooks for tests to
// inject faults, hold reads and change files unannounced. The tree is one ordered map from full
// backslash paths to shared nodes, so the entries below a directory are a run of keys with a
// common prefix. The constructor makes the root and fills the table; Mount starts the dispatcher,
// whose callbacks reach the object through UserContext. Opening yields a context that shares its
// node and lasts until Close. mutex_ guards tree and nodes, and faults are checked before it is
// taken.
struct MemFs::Node {
  bool directory = false;
  UINT32 attributes = FILE_ATTRIBUTE_ARCHIVE;
  std::string data;
  std::vector<UINT8> reparse;  // set for a symbolic link
  std::vector<UINT8> security;
  std::map<std::string, std::string> eas;
  UINT64 index = 0;
  UINT64 creation_time = 0;
  UINT64 access_time = 0;
  UINT64 write_time = 0;
  UINT64 change_time = 0;
};

// The context behind one open handle, allocated by OpenCb or CreateEx and freed by Close. It
// shares ownership of the node, so data stays reachable through the handle after the name has left
// the tree. delete_pending belongs to this handle, not to the node.
struct MemFs::Open {
  std::shared_ptr<Node> node;
  std::u16string name;
  bool delete_pending = false;
};

namespace {

// File times count 100-nanosecond units, so seconds are multiplied by 10,000,000 and nanoseconds
// divided by 100, then the count is shifted to the file-time epoch. One second and 500 ns after
// the Unix epoch gives 10,000,005 plus the shift.
UINT64 Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<UINT64>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kFileTimeUnixEpoch;
}

// "\a\b" gives "\a", and "\a" gives "\". The root is its own parent, so a lookup of the parent
// works for it too.
std::u16string ParentName(const std::u16string& name) {
  const size_t slash = name.rfind(u'\\');
  return slash == 0 || slash == std::u16string::npos ? u"\\" : name.substr(0, slash);
}

// The closing separator keeps "\ab" from counting as something below "\a". The root already ends
// in one and must not get a second.
std::u16string ChildPrefix(const std::u16string& dir) { return dir == u"\\" ? dir : dir + u"\\"; }

// Accepts direct children: with prefix "\a\", the key "\a\b" passes and "\a\b\c" fails on its
// further separator. The size test drops the root, whose key equals its own prefix.
bool IsChild(const std::u16string& prefix, const std::u16string& key) {
  return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
         key.find(u'\\', prefix.size()) == std::u16string::npos;
}

MemFs::Open* AsOpen(PVOID context) { return static_cast<MemFs::Open*>(context); }

// The length is worked out from the descriptor itself, and the result owns its bytes. A null
// descriptor gives an empty vector.
std::vector<UINT8> DescriptorCopy(PSECURITY_DESCRIPTOR descriptor) {
  std::vector<UINT8> out;
  if (descriptor != nullptr) {
    const SIZE_T length = FspSecurityDescriptorLength(descriptor);
    const auto* bytes = static_cast<const UINT8*>(descriptor);
    out.assign(bytes, bytes + length);
  }
  return out;
}

// A null size means that the caller wants no descriptor. Otherwise size holds the capacity on
// entry and the needed length on return, also when the buffer is too small, so the caller can
// retry with enough room.
NTSTATUS CopyDescriptor(const std::vector<UINT8>& descriptor, PSECURITY_DESCRIPTOR out,
                        SIZE_T* size) {
  if (size == nullptr) {
    return STATUS_SUCCESS;
  }
  if (*size < descriptor.size()) {
    *size = descriptor.size();
    return STATUS_BUFFER_OVERFLOW;
  }
  *size = descriptor.size();
  if (out != nullptr && !descriptor.empty()) {
    std::memcpy(out, descriptor.data(), descriptor.size());
  }
  return STATUS_SUCCESS;
}

}  // namespace

MemFs::MemFs() {
  auto root = std::make_shared<Node>();
  root->directory = true;
  root->attributes = FILE_ATTRIBUTE_DIRECTORY;
  root->index = 1;
  root->creation_time = root->access_time = root->write_time = root->change_time = Now();
  // The library allocates this descriptor, so it is copied into the node and then handed back to
  // be freed.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  FspPosixMapPermissionsToSecurityDescriptor(0, 0, S_IFDIR | 0777, &descriptor);
  root->security = DescriptorCopy(descriptor);
  FspDeleteSecurityDescriptor(descriptor);
  // Every other path is checked against its parent, so nothing could be created without this
  // entry.
  tree_[u"\\"] = root;

  // Mount passes this table by address, so it has to be filled before then and live as long as the
  // file system; being a member ensures the latter.
  interface_.GetVolumeInfo = GetVolumeInfo;
  interface_.GetSecurityByName = GetSecurityByName;
  interface_.Open = OpenCb;
  interface_.Overwrite = Overwrite;
  interface_.Cleanup = Cleanup;
  interface_.Close = Close;
  interface_.Read = Read;
  interface_.Write = Write;
  interface_.Flush = Flush;
  interface_.GetFileInfo = GetFileInfo;
  interface_.SetBasicInfo = SetBasicInfo;
  interface_.SetFileSize = SetFileSize;
  interface_.Rename = Rename;
  interface_.GetSecurity = GetSecurity;
  interface_.SetSecurity = SetSecurity;
  interface_.ReadDirectory = ReadDirectory;
  interface_.GetReparsePoint = GetReparsePoint;
  interface_.SetReparsePoint = SetReparsePoint;
  interface_.SetDelete = SetDelete;
  interface_.CreateEx = CreateEx;
  interface_.GetEa = GetEa;
  interface_.SetEa = SetEa;
  interface_.MonitorAdded = MonitorAdded;
  interface_.MonitorRemoved = MonitorRemoved;
}

// The body runs before the members are destroyed, so the dispatcher is stopped while the tree and
// mutexes its callbacks use still exist.
MemFs::~MemFs() { Unmount(); }

// The steps run in a fixed order, and each is skipped once an earlier one has failed. A failure
// after creation deletes the file system and clears the pointer, which leaves Unmount nothing to
// do.
NTSTATUS MemFs::Mount(const std::string& dir, const Options& options) {
  FSP_FSCTL_VOLUME_PARAMS params{};
  params.Version = sizeof(params);
  // Eight sectors of 512 bytes make a 4096-byte unit, the one Fill rounds allocation sizes to.
  params.SectorSize = 512;
  params.SectorsPerAllocationUnit = 8;
  params.FileInfoTimeout = options.file_info_timeout;
  params.Flags = FSP_VOLUME_CASE_SENSITIVE_SEARCH | FSP_VOLUME_CASE_PRESERVED_NAMES |
                 FSP_VOLUME_EXTENDED_ATTRIBUTES | FSP_VOLUME_REPARSE_POINTS |
                 (options.read_only ? FSP_VOLUME_READ_ONLY_VOLUME : 0);
  // Callbacks read this flag without a lock, so it is set before the dispatcher starts.
  read_only_ = options.read_only;
  NTSTATUS status = FspFileSystemCreate(FSP_FSCTL_DISK_DEVICE_NAME, &params, &interface_,
                                        &file_system_);
  if (status != STATUS_SUCCESS) {
    return status;
  }
  // Self casts this pointer back in the callbacks, so it too must be in place before the
  // dispatcher starts.
  file_system_->UserContext = this;
  std::u16string wide;
  Utf8ToUtf16(dir, &wide);
  status = FspFileSystemSetMountPoint(file_system_, wide.c_str());
  if (status == STATUS_SUCCESS && options.kept_threads != 0) {
    status = FspFileSystemSetDispatcherIdle(file_system_, options.kept_threads, options.idle_ms);
  }
  if (status == STATUS_SUCCESS) {
    status = FspFileSystemStartDispatcher(file_system_, options.threads);
  }
  if (status != STATUS_SUCCESS) {
    FspFileSystemDelete(file_system_);
    file_system_ = nullptr;
  }
  return status;
}

// Callbacks have to end before the file system is deleted under them. Clearing the pointer makes a
// second call, such as the destructor's, do nothing.
void MemFs::Unmount() {
  if (file_system_ != nullptr) {
    FspFileSystemStopDispatcher(file_system_);
    FspFileSystemDelete(file_system_);
    file_system_ = nullptr;
  }
}

// The next `count` calls of the operation return `status`. `op` must match the string its callback
// passes to MEMFS_FAULT, for example "Open" for OpenCb, or "CleanupDelete" for a removal. A new
// fault replaces the one still pending for that operation, and a count of zero or less never
// fires.
void MemFs::InjectFault(const std::string& op, NTSTATUS status, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[op] = {status, count};
}

// Makes reads of files whose name begins with "gate" wait until `parties` of them have arrived;
// zero lets them through. The gate has its own mutex because a waiting read must not hold up the
// callbacks that need mutex_.
void MemFs::SetReadGate(int parties) {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  gate_parties_ = parties;
  gate_inside_ = 0;
}

// Changes the node directly and sends no notification. Open handles share the node, so they see
// the new data as well.
bool MemFs::ReplaceContent(const std::u16string& name, const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tree_.find(name);
  if (it == tree_.end()) {
    return false;
  }
  it->second->data = data;
  it->second->write_time = it->second->change_time = Now();
  return true;
}

// Takes just this one key out of the tree and tells nobody. Handles already open keep the node
// alive.
bool MemFs::RemoveQuietly(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return tree_.erase(name) != 0;
}

// Queues the name for the next listing of its parent, where ReadDirectory reports it as removed.
// With `remove` set it also leaves the tree then; otherwise it is reported gone but still listed.
void MemFs::GoneAtNextListing(const std::u16string& name, bool remove) {
  std::lock_guard<std::mutex> lock(mutex_);
  gone_at_listing_[name] = remove;
}

MemFs* MemFs::Self(FSP_FILE_SYSTEM* fs) { return static_cast<MemFs*>(fs->UserContext); }

// Locks mutex_ itself, and a std::mutex cannot be locked twice by one thread, so callers must not
// hold it yet. With a count of 2, the first call leaves 1 and the second reaches 0 and erases the
// entry.
bool MemFs::TakeFault(const char* op, NTSTATUS* status) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = faults_.find(op);
  if (it == faults_.end() || it->second.second <= 0) {
    return false;
  }
  *status = it->second.first;
  if (--it->second.second == 0) {
    faults_.erase(it);
  }
  return true;
}

// Callers hold mutex_.
std::shared_ptr<MemFs::Node> MemFs::Find(const std::u16string& name) {
  auto it = tree_.find(name);
  return it == tree_.end() ? nullptr : it->second;
}

// Needs mutex_ held, because it goes through Find. A missing parent and a parent that is a file
// give different statuses, which OpenCb and CreateEx pass on.
NTSTATUS MemFs::ParentOf(const std::u16string& name) {
  auto parent = Find(ParentName(name));
  if (parent == nullptr) {
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  return parent->directory ? STATUS_SUCCESS : STATUS_NOT_A_DIRECTORY;
}

// Builds the whole answer from the node, and the memset clears the fields not set here. A symbolic
// link reports its tag and a size of zero. mutex_ must be held once the node is in the tree.
void MemFs::Fill(const Node& node, FSP_FSCTL_FILE_INFO* info) {
  std::memset(info, 0, sizeof(*info));
  info->FileAttributes = node.attributes;
  info->ReparseTag = node.reparse.empty() ? 0 : IO_REPARSE_TAG_SYMLINK;
  info->FileSize = node.reparse.empty() ? node.data.size() : 0;
  // Rounds up to whole 4096-byte units: 0 stays 0, 1 becomes 4096 and 4097 becomes 8192.
  info->AllocationSize = (info->FileSize + 4095) / 4096 * 4096;
  info->CreationTime = node.creation_time;
  info->LastAccessTime = node.access_time;
  info->LastWriteTime = node.write_time;
  info->ChangeTime = node.change_time;
  info->IndexNumber = node.index;
}

// Returns from the enclosing callback, which must therefore yield an NTSTATUS and name its first
// parameter `fs`. It goes before the callback's own lock, since TakeFault locks mutex_. The
// do-while lets it stand as a single statement.
#define MEMFS_FAULT(op)                   \
  do {                                    \
    NTSTATUS fault;                       \
    if (Self(fs)->TakeFault(op, &fault)) { \
      return fault;                       \
    }                                     \
  } while (0)

NTSTATUS MemFs::GetVolumeInfo(FSP_FILE_SYSTEM* fs, FSP_FSCTL_VOLUME_INFO* info) {
  MEMFS_FAULT("GetVolumeInfo");
  info->TotalSize = UINT64{1} << 30;
  info->FreeSize = UINT64{1} << 29;
  const std::u16string label = u"memfs";
  // The label length is in bytes, here 5 characters times 2, and no terminator is copied.
  info->VolumeLabelLength = static_cast<UINT16>(label.size() * sizeof(WCHAR));
  std::memcpy(info->VolumeLabel, label.data(), info->VolumeLabelLength);
  return STATUS_SUCCESS;
}

NTSTATUS MemFs::GetSecurityByName(FSP_FILE_SYSTEM* fs, PWSTR name, PUINT32 attributes,
                                  PSECURITY_DESCRIPTOR descriptor, SIZE_T* size) {
  MEMFS_FAULT("GetSecurityByName");
  MemFs* self = Self(fs);
  std::lock_guard<std::mutex> lock(self->mutex_);
  auto node = self->Find(name);
  if (node == nullptr) {
    // A missing last component is told apart from a missing path before it. A parent that is a
    // file also counts as a missing path here, while OpenCb reports it as not a directory.
    return self->ParentOf(name) == STATUS_SUCCESS ? STATUS_OBJECT_NAME_NOT_FOUND
                                                  : STATUS_OBJECT_PATH_NOT_FOUND;
  }
  if (attributes != nullptr) {
    *attributes = node->attributes;
  }
  // The attributes are already written at this point, so the caller gets them even when the
  // descriptor does not fit.
  return CopyDescriptor(node->security, descriptor, size);
}

NTSTATUS MemFs::OpenCb(FSP_FILE_SYSTEM* fs, PWSTR name, UINT32 options, UINT32,
                       PVOID* context, FSP_FSCTL_FILE_INFO* info) {
  MEMFS_FAULT("Open");
  MemFs* self = Self(fs);
  std::lock_guard<std::mutex> lock(self->mutex_);
  auto node = self->Find(name);
  if (node == nullptr) {
    const NTSTATUS parent = self->ParentOf(name);
    return parent == STATUS_SUCCESS ? STATUS_OBJECT_NAME_NOT_FOUND : parent;
  }
  // The caller may insist on a directory or on a file. Both checks come before the context is
  // allocated, so a refused open leaves nothing to free.
  if ((options & FILE_DIRECTORY_FILE) && !node->directory) {
    return STATUS_NOT_A_DIRECTORY;
  }
  if ((options & FILE_NON_DIRECTORY_FILE) && node->directory) {
    return STATUS_FILE_IS_A_DIRECTORY;
  }
  *context = new Open{node, name, false};
  self->Fill(*node, info);
  return STATUS_SUCCESS;
}

NTSTATUS MemFs::CreateEx(FSP_FILE_SYSTEM* fs, PWSTR name, UINT32 options, UINT32,
                         UINT32 attributes, PSECURITY_DESCRIPTOR descriptor, UINT64, PVOID, ULONG,
                         BOOLEAN, PVOID* context, FSP_FSCTL_FILE_INFO* info) {
  MEMFS_FAULT("CreateEx");
  MemFs* self = Self(fs);
  if (self->read_only_) {
    return STATUS_MEDIA_WRITE_PROTECTED;
  }
  // The operation context describes the request that this thread is serving. The caller's ids are
  // noted before the name is checked, so a create that fails with a collision records them too.
  if (FSP_FILE_SYSTEM_OPERATION_CONTEXT* op = FspFileSystemGetOperationContext()) {
    self->last_create_pid_ = op->Request->ProcessId;
    self->last_create_uid_ = op->Request->CallerUid;
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (self->Find(name) != nullptr) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  if (NTSTATUS parent = self->ParentOf(name); parent != STATUS_SUCCESS) {
    return parent;
  }
  auto node = std::make_shared<Node>();
  node->directory = (options & FILE_DIRECTORY_FILE) != 0;
  // A directory gets the directory bit alone, whatever was asked for. A file loses that bit and
  // gains the archive bit, so read-only (0x01) is stored as 0x21.
  node->attributes = node->directory ? FILE_ATTRIBUTE_DIRECTORY
                                     : (attributes & ~FILE_ATTRIBUTE_DIRECTORY) |
                                           FILE_ATTRIBUTE_ARCHIVE;
  // The counter is advanced under mutex_, so two creates cannot take the same number.
  node->index = self->next_index_++;
  node->creation_time = node->access_time = node->write_time = node->change_time = Now();
  node->security = DescriptorCopy(descriptor);
  self->tree_[name] = node;
  *context = new Open{node, name, false};
  self->Fill(*node, info);
  return STATUS_SUCCESS;
}

NTSTATUS MemFs::Overwrite(FSP_FILE_SYSTEM* fs, PVOID context, UINT32, BOOLEAN, UINT64,
                          FSP_FSCTL_FILE_INFO* info) {
  MEMFS_FAULT("Overwrite");
  MemFs* self = Self(fs);
  std::lock_guard<std::mutex> lock(self->mutex_);
  Node& node = *AsOpen(context)->node;
  // The node is emptied in place rather than replaced, so other handles on the file see it become
  // empty as well.
  node.data.clear();
  node.write_time = node.change_time = Now();
  self->Fill(node, info);
  return STATUS_SUCCESS;
}

// Removes the name when the library asks for deletion and SetDelete has marked this same handle;
// either one alone does nothing. The context itself stays valid until Close.
void MemFs::Cleanup(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR, ULONG flags) {
  MemFs* self = Self(fs);
  Open* open = AsOpen(context);
  if ((flags & FspCleanupDelete) == 0 || !open->delete_pending) {
    return;
  }
  NTSTATUS ignored;
  // There is no status to return, so an injected fault shows up as a file that quietly stays. The
  // fault is used up by real removals alone, because the check above comes first.
  if (self->TakeFault("CleanupDelete", &ignored)) {
    return;
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  // Looks for the node itself and not for the name it was opened under, so a file renamed since
  // then is still found. If the name is already gone, the loop ends without removing anything.
  for (auto it = self->tree_.begin(); it != self->tree_.end(); ++it) {
    if (it->second == open->node) {
      self->tree_.erase(it);
      break;
    }
  }
}

// Drops this handle's share of the node. For a name already removed from the tree, the last such
// share frees the data.
void MemFs::Close(FSP_FILE_SYSTEM*, PVOID context) { delete AsOpen(context); }

NTSTATUS MemFs::Read(FSP_FILE_SYSTEM* fs, PVOID context, PVOID buffer, UINT64 offset,
                     ULONG length, PULONG transferred) {
  MEMFS_FAULT("Read");
  MemFs* self = Self(fs);
  Open* open = AsOpen(context);
  // Without a separator rfind returns npos, and adding 1 wraps to 0, which keeps the whole name.
  const std::u16string base = open->name.substr(open->name.rfind(u'\\') + 1);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  if (base.rfind(u"gate", 0) == 0) {
    std::unique_lock<std::mutex> lock(self->gate_mutex_);
    if (self->gate_parties_ > 0) {
      ++self->gate_inside_;
      self->gate_cv_.notify_all();
      // With two parties, the first read waits here and the second wakes it, which succeeds only
      // if the two calls overlap. The count is never lowered by reads, so later ones pass at once
      // until SetReadGate resets it. After 30 seconds the read fails instead of hanging the test.
      if (!self->gate_cv_.wait_for(lock, std::chrono::seconds(30),
                                   [self] { return self->gate_inside_ >= self->gate_parties_; })) {
        return STATUS_IO_DEVICE_ERROR;
      }
    }
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  const std::string& data = open->node->data;
  // An offset at the end counts as past it. The check also keeps the subtraction below from
  // wrapping.
  if (offset >= data.size()) {
    *transferred = 0;
    return STATUS_END_OF_FILE;
  }
  // A read across the end is shortened: 4 bytes at offset 8 of a 10-byte file return 2.
  const size_t n = std::min<size_t>(length, data.size() - offset);
  std::memcpy(buffer, data.data() + offset, n);
  *transferred = static_cast<ULONG>(n);
  return STATUS_SUCCESS;
}

NTSTATUS MemFs::Write(FSP_FILE_SYSTEM* fs, PVOID context, PVOID buffer, UINT64 offset,
                      ULONG length, BOOLEAN to_end, BOOLEAN constrained, PULONG transferred,
                      FSP_FSCTL_FILE_INFO* info) {
  MEMFS_FAULT("Write");
  MemFs* self = Self(fs);
  if (self->read_only_) {
    return STATUS_MEDIA_WRITE_PROTECTED;
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  Node& node = *AsOpen(context)->node;
  // An append ignores the offset given and takes the size under the lock, so concurrent appends
  // follow one another without overlapping.
  if (to_end) {
    offset = node.data.size();
  }
  // A constrained write may not make the file longer. In a 10-byte file, 4 bytes at offset 8 are
  // cut to 2, and a write at offset 10 succeeds with nothing transferred.
  if (constrained) {
    if (offset >= node.data.size()) {
      *transferred = 0;
      self->Fill(node, info);
      return STATUS_SUCCESS;
    }
    length = static_cast<ULONG>(std::min<UINT64>(length, node.data.size() - offset));
  }
  // The resize fills any gap with zeros: 2 bytes written at offset 8 of a 3-byte file make it 10
  // bytes long, with zeros at 3 to 7.
  if (offset + length > node.data.size()) {
    node.data.resize(offset + length);
  }
  std::memcpy(node.data.data() + offset, buffer, length);
  node.write_time = node.change_time = Now();
  *transferred = length;
  self->Fill(node, info);
  return STATUS_SUCCESS;
}

NTSTATUS MemFs::Flush(FSP_FILE_SYSTEM* fs, PVOID context, FSP_FSCTL_FILE_INFO* info) {
  MEMFS_FAULT("Flush");
  MemFs* self = Self(fs);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // A null context asks for the whole volume to be flushed, and then there is no file to describe.
  // The data lives in memory, so neither form has anything to write out.
  if (context != nullptr) {
    self->Fill(*AsOpen(context)->node, info);
  }
  return STATUS_SUCCESS;
}

NTSTATUS MemFs::GetFileInfo(FSP_FILE_SYSTEM* fs, PVOID context, FSP_FSCTL_FILE_INFO* info) {
  MEMFS_FAULT("GetFileInfo");
  MemFs* self = Self(fs);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->Fill(*AsOpen(context)->node, info);
  return STATUS_SUCCESS;
}

// INVALID_FILE_ATTRIBUTES and a time of zero mean "leave as it is". The change time is the
// exception: with zero it is set to the current time, since the call itself is a change.
NTSTATUS MemFs::SetBasicInfo(FSP_FILE_SYSTEM* fs, PVOID context, UINT32 attributes,
                             UINT64 creation, UINT64 access, UINT64 write, UINT64 change,
                             FSP_FSCTL_FILE_INFO* info) {
  MEMFS_FAULT("SetBasicInfo");
  MemFs* self = Self(fs);
  std::lock_guard<std::mutex> lock(self->mutex_);
  Node& node = *AsOpen(context)->node;
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    node.attributes = attributes;
  }
  if (creation != 0) node.creation_time = creation;
  if (access != 0) node.access_time = access;
  if (write != 0) node.write_time = write;
  node.change_time = change != 0 ? change : Now();
  self->Fill(node, info);
  return STATUS_SUCCESS;
}

NTSTATUS MemFs::SetFileSize(FSP_FILE_SYSTEM* fs, PVOID context, UINT64 size, BOOLEAN allocation,
                            FSP_FSCTL_FILE_INFO* info) {
  MEMFS_FAULT("SetFileSize");
  MemFs* self = Self(fs);
  std::lock_guard<std::mutex> lock(self->mutex_);
  Node& node = *AsOpen(context)->node;
  if (node.directory) {
    return STATUS_FILE_IS_A_DIRECTORY;
  }
  // Setting the allocation size can shorten a file but not lengthen it: for 10 bytes of data, an
  // allocation of 4096 changes nothing and one of 4 cuts the data to 4. Setting the file size
  // works both ways, with zeros added at the end.
  if (!allocation || size < node.data.size()) {
    node.data.resize(size);
    node.write_time = node.change_time = Now();
  }
  self->Fill(node, info);
  return STATUS_SUCCESS;
}

// Works on the two names and ignores the handle. The checks come first and the tree is changed
// after them, so a refused rename leaves it as it was; mutex_ is held throughout.
NTSTATUS MemFs::Rename(FSP_FILE_SYSTEM* fs, PVOID, PWSTR from_name, PWSTR to_name,
                       BOOLEAN replace) {
  MEMFS_FAULT("Rename");
  MemFs* self = Self(fs);
  std::lock_guard<std::mutex> lock(self->mutex_);
  const std::u16string from = from_name;
  const std::u16string to = to_name;
  auto node = self->Find(from);
  if (node == nullptr) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  if (NTSTATUS parent = self->ParentOf(to); parent != STATUS_SUCCESS) {
    return parent;
  }
  // This must come before the search for a target, which would otherwise find the node itself and
  // report a collision or erase it.
  if (from == to) {
    return STATUS_SUCCESS;
  }
  if (auto target = self->Find(to)) {
    if (!replace) {
      return STATUS_OBJECT_NAME_COLLISION;
    }
    if (target->directory != node->directory) {
      return target->directory ? STATUS_FILE_IS_A_DIRECTORY : STATUS_NOT_A_DIRECTORY;
    }
    const std::u16string prefix = ChildPrefix(to);
    // The first key below the target is enough to refuse, so the loop body returns at once. A file
    // has no such keys and passes.
    for (auto it = self->tree_.lower_bound(prefix);
         it != self->tree_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      return STATUS_DIRECTORY_NOT_EMPTY;
    }
    // Only the name goes; handles open on the replaced file keep its node.
    self->tree_.erase(to);
  }
  // Move the node and everything below it.
  std::vector<std::pair<std::u16string, std::shared_ptr<Node>>> moved;
  // The closing separator keeps a rename of "\a" from taking "\ab" along.
  const std::u16string prefix = from + u"\\";
  // Map keys cannot be changed in place, so the entries are taken out first and put back under
  // their new names afterwards. The erase returns the next valid position.
  for (auto it = self->tree_.begin(); it != self->tree_.end();) {
    if (it->first == from || it->first.compare(0, prefix.size(), prefix) == 0) {
      // The part after the old name is kept: moving "\a" to "\b" turns "\a\x" into "\b\x", and for
      // "\a" itself that part is empty.
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = self->tree_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [name, moved_node] : moved) {
    self->tree_[name] = moved_node;
  }
  return STATUS_SUCCESS;
}

NTSTATUS MemFs::GetSecurity(FSP_FILE_SYSTEM* fs, PVOID context, PSECURITY_DESCRIPTOR descriptor,
                            SIZE_T* size) {
  MEMFS_FAULT("GetSecurity");
  MemFs* self = Self(fs);
  std::lock_guard<std::mutex> lock(self->mutex_);
  return CopyDescriptor(AsOpen(context)->node->security, descriptor, size);
}

NTSTATUS MemFs::SetSecurity(FSP_FILE_SYSTEM* fs, PVOID context, SECURITY_INFORMATION,
                            PSECURITY_DESCRIPTOR descriptor) {
  MEMFS_FAULT("SetSecurity");
  MemFs* self = Self(fs);
  std::lock_guard<std::mutex> lock(self->mutex_);
  Node& node = *AsOpen(context)->node;
  node.security = DescriptorCopy(descriptor);
  node.change_time = Now();
  return STATUS_SUCCESS;
}

// Works in two stages under one lock: first it reports the queued names of this directory as
// removed, then it lists the children. It is called again with the last name as marker until the
// end marker has been written.
NTSTATUS MemFs::ReadDirectory(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR, PWSTR marker,
                              PVOID buffer, ULONG length, PULONG transferred) {
  MEMFS_FAULT("ReadDirectory");
  MemFs* self = Self(fs);
  std::lock_guard<std::mutex> lock(self->mutex_);
  Open* open = AsOpen(context);
  const std::u16string prefix = ChildPrefix(open->name);
  *transferred = 0;
  std::vector<UINT8> gone;  // notification records of the names handed over as gone
  for (auto it = self->gone_at_listing_.begin(); it != self->gone_at_listing_.end();) {
    if (!IsChild(prefix, it->first)) {
      ++it;
      continue;
    }
    // Erasing before the listing below keeps the name out of it; otherwise the name is announced
    // as gone and listed all the same.
    if (it->second) {
      self->tree_.erase(it->first);
    }
    // Records start at multiples of 8, so an end at 30 moves up to 32. Size, set below, leaves
    // that padding out.
    const size_t at = (gone.size() + 7) & ~size_t{7};
    gone.resize(at + sizeof(FSP_FSCTL_NOTIFY_INFO) + it->first.size() * sizeof(WCHAR));
    // The pointer is taken after the resize, which may have moved the vector's storage. The name
    // stored in the record is the full path, unlike in the directory entries further down.
    auto* info = reinterpret_cast<FSP_FSCTL_NOTIFY_INFO*>(gone.data() + at);
    info->Size = static_cast<UINT16>(gone.size() - at);
    info->Filter = FILE_NOTIFY_CHANGE_FILE_NAME;
    info->Action = FILE_ACTION_REMOVED;
    std::memcpy(info->FileNameBuf, it->first.data(), it->first.size() * sizeof(WCHAR));
    // Taking the name off the queue makes it a one-time report.
    it = self->gone_at_listing_.erase(it);
  }
  if (!gone.empty()) {
    // A successful begin has to be matched by an end, so the end call comes before the result of
    // the notification is looked at. The wait to begin is limited to 5000 ms.
    if (FspFileSystemNotifyBegin(fs, 5000) != STATUS_SUCCESS) {
      return STATUS_IO_DEVICE_ERROR;
    }
    const NTSTATUS notified =
        FspFileSystemNotify(fs, reinterpret_cast<FSP_FSCTL_NOTIFY_INFO*>(gone.data()), gone.size());
    FspFileSystemNotifyEnd(fs);
    if (notified != STATUS_SUCCESS) {
      return notified;
    }
  }
  auto it = self->tree_.lower_bound(prefix);
  // The listing resumes at the first key after the marker. The marker's own entry need not exist
  // any more, since upper_bound works from its sort position.
  if (marker != nullptr) {
    it = self->tree_.upper_bound(prefix + marker);
  }
  // One buffer serves all the entries in turn, with room for a name of 512 units.
  std::vector<UINT8> record(sizeof(FSP_FSCTL_DIR_INFO) + 512 * sizeof(WCHAR));
  // Keys with a common prefix lie side by side in the ordered map, so the first one without it
  // ends the listing. Deeper descendants fall in the same run and are skipped.
  for (; it != self->tree_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (!IsChild(prefix, it->first)) {
      continue;
    }
    const std::u16string child = it->first.substr(prefix.size());
    auto* info = reinterpret_cast<FSP_FSCTL_DIR_INFO*>(record.data());
    std::memset(info, 0, sizeof(FSP_FSCTL_DIR_INFO));
    info->Size = static_cast<UINT16>(sizeof(FSP_FSCTL_DIR_INFO) + child.size() * sizeof(WCHAR));
    self->Fill(*it->second, &info->FileInfo);
    std::memcpy(info->FileNameBuf, child.data(), child.size() * sizeof(WCHAR));
    // A full buffer is a success without an end marker, which tells the caller to come back for
    // the rest. The entry that did not fit is produced again by that call.
    if (!FspFileSystemAddDirInfo(info, buffer, length, transferred)) {
      return STATUS_SUCCESS;
    }
  }
  // The null entry writes the end marker, which says that the listing is complete.
  FspFileSystemAddDirInfo(nullptr, buffer, length, transferred);
  return STATUS_SUCCESS;
}

NTSTATUS MemFs::GetReparsePoint(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR, PVOID buffer,
                                PSIZE_T size) {
  MEMFS_FAULT("GetReparsePoint");
  MemFs* self = Self(fs);
  std::lock_guard<std::mutex> lock(self->mutex_);
  const Node& node = *AsOpen(context)->node;
  if (node.reparse.empty()) {
    return STATUS_NOT_A_REPARSE_POINT;
  }
  // On a short buffer the needed size is handed back, so that the caller can try again.
  if (*size < node.reparse.size()) {
    *size = node.reparse.size();
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, node.reparse.data(), node.reparse.size());
  *size = node.reparse.size();
  return STATUS_SUCCESS;
}

NTSTATUS MemFs::SetReparsePoint(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR, PVOID buffer,
                                SIZE_T size) {
  MEMFS_FAULT("SetReparsePoint");
  MemFs* self = Self(fs);
  std::u16string target;
  // The parse serves as a check, and the target it yields is not kept. It needs no lock because it
  // touches the request alone.
  if (!ParseSymlinkReparseBuffer(buffer, size, &target)) {
    return STATUS_IO_REPARSE_TAG_MISMATCH;
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  Node& node = *AsOpen(context)->node;
  const auto* bytes = static_cast<const UINT8*>(buffer);
  // The bytes are stored as received, so GetReparsePoint returns exactly what was set. From here
  // on Fill reports the node as a link, because it goes by this vector not being empty.
  node.reparse.assign(bytes, bytes + size);
  node.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return STATUS_SUCCESS;
}

// Sets or withdraws the mark on the handle; the name itself goes in Cleanup.
NTSTATUS MemFs::SetDelete(FSP_FILE_SYSTEM* fs, PVOID context, PWSTR, BOOLEAN delete_file) {
  MEMFS_FAULT("SetDelete");
  MemFs* self = Self(fs);
  if (self->read_only_) {
    return STATUS_MEDIA_WRITE_PROTECTED;
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  Open* open = AsOpen(context);
  if (open->node->directory) {
    const std::u16string prefix = ChildPrefix(open->name);
    auto it = self->tree_.lower_bound(prefix);
    // The first key at or after the prefix decides whether the directory is empty. The size test
    // matters for the root, whose own key equals its prefix and is not a child.
    if (it != self->tree_.end() && it->first.compare(0, prefix.size(), prefix) == 0 &&
        it->first.size() > prefix.size()) {
      return STATUS_DIRECTORY_NOT_EMPTY;
    }
  }
  open->delete_pending = delete_file != 0;
  return STATUS_SUCCESS;
}

NTSTATUS MemFs::GetEa(FSP_FILE_SYSTEM* fs, PVOID context, PFILE_GET_EA_INFORMATION request,
                      ULONG request_length, PVOID answer, ULONG answer_length,
                      PULONG transferred) {
  MEMFS_FAULT("GetEa");
  MemFs* self = Self(fs);
  // Counts requests on arrival, including those refused below, but not those that an injected
  // fault has already answered.
  self->ea_reads_.fetch_add(1);
  *transferred = 0;
  // The first test makes sure that the name length can be read at all, and the second that the
  // name and its terminator fit in the request.
  if (request_length < kGetEaHeaderSize + 1 ||
      request_length < kGetEaHeaderSize + request->EaNameLength + 1) {
    return STATUS_INVALID_EA_NAME;
  }
  const std::string name(request->EaName, request->EaNameLength);
  std::lock_guard<std::mutex> lock(self->mutex_);
  const Node& node = *AsOpen(context)->node;
  auto it = node.eas.find(name);
  if (it == node.eas.end()) {
    return STATUS_END_OF_FILE;
  }
  // The answer is the header, the name, its terminator and the value: a 4-byte name with a 3-byte
  // value needs 8 bytes after the header.
  const size_t need = kFullEaHeaderSize + name.size() + 1 + it->second.size();
  if (need > answer_length) {
    return STATUS_BUFFER_OVERFLOW;
  }
  auto* out = static_cast<UINT8*>(answer);
  // The zeroed offset to a next entry marks this one as the last. The name length then goes to
  // byte 5 and the value length to bytes 6 and 7.
  std::memset(out, 0, kFullEaHeaderSize);
  out[5] = static_cast<UINT8>(name.size());
  const UINT16 value_length = static_cast<UINT16>(it->second.size());
  std::memcpy(out + 6, &value_length, sizeof(value_length));
  // The extra byte copies the terminator that c_str supplies, and the value starts right behind
  // it.
  std::memcpy(out + kFullEaHeaderSize, name.c_str(), name.size() + 1);
  std::memcpy(out + kFullEaHeaderSize + name.size() + 1, it->second.data(), it->second.size());
  *transferred = static_cast<ULONG>(need);
  return STATUS_SUCCESS;
}

NTSTATUS MemFs::SetEa(FSP_FILE_SYSTEM* fs, PVOID context, PFILE_FULL_EA_INFORMATION ea,
                      ULONG length, FSP_FSCTL_FILE_INFO* info) {
  MEMFS_FAULT("SetEa");
  MemFs* self = Self(fs);
  if (self->read_only_) {
    return STATUS_MEDIA_WRITE_PROTECTED;
  }
  // The stated length has to cover the header, the name, its terminator and the value.
  if (length < kFullEaHeaderSize + ea->EaNameLength + 1 + ea->EaValueLength) {
    return STATUS_INVALID_PARAMETER;
  }
  const std::string name(ea->EaName, ea->EaNameLength);
  std::lock_guard<std::mutex> lock(self->mutex_);
  Node& node = *AsOpen(context)->node;
  // An empty value deletes the attribute, so none is ever stored with one. Deleting a name that is
  // not there succeeds as well.
  if (ea->EaValueLength == 0) {
    node.eas.erase(name);
  } else {
    node.eas[name] = std::string(ea->EaName + ea->EaNameLength + 1, ea->EaValueLength);
  }
  self->Fill(node, info);
  return STATUS_SUCCESS;
}

// Counts without taking mutex_, as the counters are atomic, and accepts every monitor.
NTSTATUS MemFs::MonitorAdded(FSP_FILE_SYSTEM* fs, PVOID, PWSTR) {
  Self(fs)->monitors_added_.fetch_add(1);
  return STATUS_SUCCESS;
}

// Has a counter of its own, so a test can compare monitors added with monitors removed.
NTSTATUS MemFs::MonitorRemoved(FSP_FILE_SYSTEM* fs, PVOID, PWSTR) {
  Self(fs)->monitors_removed_.fetch_add(1);
  return STATUS_SUCCESS;
}

}  // namespace tovi::testing
