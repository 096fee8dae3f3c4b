#include "tovifs/metadata/ListingMemo.h"

#include <cstdlib>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace tovi {

namespace {

size_t CopiesSetting() {
  const char* text = std::getenv("TOVI_LISTING_COPIES");
  if (text == nullptr || *text == '\0') {
    return 512;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return end != nullptr && *end == '\0' ? static_cast<size_t>(value) : 512;
}

// Whether `base` is the tail of `name` (as it is for a file, not for a directory whose name ends
// in "/"): then it takes no text of its own.
bool IsTailOf(const std::string& base, const std::string& name) {
  return base.size() <= name.size() &&
         std::string_view(name).substr(name.size() - base.size()) == base;
}

}  // namespace

// One row per entry; the texts of the entries one after another: name, base name (unless it is
// the name's tail), ETag, link target.
struct ListingMemo::Packed {
  struct Row {
    uint64_t size = 0;
    uint64_t time = 0;
    uint32_t name_length = 0;
    uint32_t base_length = 0;
    uint32_t etag_length = 0;
    uint32_t target_length = 0;
    char kind = 0;
    bool symlink = false;       // a TransportRecordSymlink without an attribute block
    bool base_in_name = false;  // the base name is the name's tail
  };
  std::vector<Row> rows;
  std::string texts;
};

std::shared_ptr<const ListingMemo::Packed> ListingMemo::Pack(const TransportList& entries) {
  size_t text_bytes = 0;
  for (const TransportPtr& e : entries) {
    if (e == nullptr || e->flag1() != 0 || e->flag2() != 0) {
      return nullptr;
    }
    const CloudList::TransportRecord& record = *e;
    size_t target = 0;
    if (typeid(record) == typeid(CloudList::TransportRecordSymlink)) {
      const auto& link = static_cast<const CloudList::TransportRecordSymlink&>(record);
      // Without an attribute block the size is the target's length: nothing else is kept.
      if (link.hasAttributes() || link.size() != link.target().size() || link.kind() != 'S') {
        return nullptr;
      }
      target = link.target().size();
    } else if (typeid(record) != typeid(CloudList::TransportRecord)) {
      return nullptr;
    }
    if (e->name().size() > UINT32_MAX || e->etag().size() > UINT32_MAX || target > UINT32_MAX) {
      return nullptr;
    }
    text_bytes += e->name().size() + e->etag().size() + target +
                  (IsTailOf(e->baseName(), e->name()) ? 0 : e->baseName().size());
  }
  auto packed = std::make_shared<Packed>();
  packed->rows.reserve(entries.size());
  packed->texts.reserve(text_bytes);
  for (const TransportPtr& e : entries) {
    Packed::Row row;
    row.size = e->size();
    row.time = e->time();
    row.kind = e->kind();
    row.name_length = static_cast<uint32_t>(e->name().size());
    row.base_length = static_cast<uint32_t>(e->baseName().size());
    row.etag_length = static_cast<uint32_t>(e->etag().size());
    row.base_in_name = IsTailOf(e->baseName(), e->name());
    packed->texts += e->name();
    if (!row.base_in_name) {
      packed->texts += e->baseName();
    }
    packed->texts += e->etag();
    if (typeid(*e) == typeid(CloudList::TransportRecordSymlink)) {
      const auto& target = static_cast<const CloudList::TransportRecordSymlink&>(*e).target();
      row.symlink = true;
      row.target_length = static_cast<uint32_t>(target.size());
      packed->texts += target;
    }
    packed->rows.push_back(row);
  }
  return packed;
}

void ListingMemo::Unpack(const Packed& packed, TransportList* out) {
  TransportList entries;
  entries.reserve(packed.rows.size());
  const char* at = packed.texts.data();
  for (const Packed::Row& row : packed.rows) {
    std::string name(at, row.name_length);
    at += row.name_length;
    std::string base;
    if (row.base_in_name) {
      base = name.substr(name.size() - row.base_length);
    } else {
      base.assign(at, row.base_length);
      at += row.base_length;
    }
    std::string etag(at, row.etag_length);
    at += row.etag_length;
    if (row.symlink) {
      std::string target(at, row.target_length);
      at += row.target_length;
      entries.push_back(std::make_shared<CloudList::TransportRecordSymlink>(
          std::move(name), std::move(base), std::move(etag), std::move(target), row.time));
    } else {
      entries.push_back(std::make_shared<CloudList::TransportRecord>(
          row.kind, std::move(name), std::move(base), std::move(etag), row.size, row.time));
    }
  }
  *out = std::move(entries);
}

ListingMemo::ListingMemo() : ListingMemo(200000, CopiesSetting()) {}

bool ListingMemo::Find(const std::string& directory, uint64_t snapshot, uint64_t now_ms,
                       TransportList* out) {
  std::shared_ptr<const Packed> packed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = copies_.find(directory);
    if (it == copies_.end()) {
      return false;
    }
    if (it->second.snapshot != snapshot || now_ms >= it->second.validUntilMs) {
      DropLocked(it);
      return false;
    }
    uses_.splice(uses_.begin(), uses_, it->second.use);
    ++hits_;
    if (it->second.packed == nullptr) {
      *out = *it->second.entries;
      return true;
    }
    packed = it->second.packed;
  }
  // The records are made outside the lock: other directories' listings need not wait for them.
  Unpack(*packed, out);
  return true;
}

void ListingMemo::Keep(const std::string& directory, uint64_t snapshot, uint64_t valid_until_ms,
                       TransportList entries) {
  if (entries.size() > maxEntries_ || maxDirectories_ == 0) {
    return;
  }
  std::shared_ptr<const Packed> packed = Pack(entries);
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = copies_.find(directory); it != copies_.end()) {
    if (it->second.snapshot > snapshot) {
      return;  // a reader of a later snapshot kept its copy first
    }
    DropLocked(it);
  }
  while (!uses_.empty() &&
         (entries_ + entries.size() > maxEntries_ || copies_.size() >= maxDirectories_)) {
    DropLocked(copies_.find(uses_.back()));
  }
  uses_.push_front(directory);
  Copy copy;
  copy.snapshot = snapshot;
  copy.validUntilMs = valid_until_ms;
  copy.count = entries.size();
  entries_ += copy.count;
  if (packed != nullptr) {
    copy.packed = std::move(packed);
  } else {
    copy.entries = std::make_shared<const TransportList>(std::move(entries));
  }
  copy.use = uses_.begin();
  copies_.emplace(directory, std::move(copy));
}

void ListingMemo::Forget(const std::string& directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = copies_.find(directory); it != copies_.end()) {
    DropLocked(it);
  }
}

void ListingMemo::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  copies_.clear();
  uses_.clear();
  entries_ = 0;
}

size_t ListingMemo::Directories() {
  std::lock_guard<std::mutex> lock(mutex_);
  return copies_.size();
}

void ListingMemo::DropLocked(std::unordered_map<std::string, Copy>::iterator it) {
  entries_ -= it->second.count;
  uses_.erase(it->second.use);
  copies_.erase(it);
}

}  // namespace tovi
