// The process-wide table of heard directory times.
#include "tovifs/cloud/HeardDirectoryTimes.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace tovi {
namespace {

// Far more than the directories one burst of events makes or one session looks at (about a
// hundred bytes each); more only push the oldest out.
constexpr size_t kMaxHeardDirectories = 65536;

std::string Key(const std::string& cloud) {
  std::string key = cloud;
  while (!key.empty() && key.back() == '/')
    key.pop_back();
  return key;
}

struct Table {
  std::mutex mutex;  // guards times and order
  std::unordered_map<std::string, int64_t> times;
  std::deque<std::string> order;  // the names of times, first noted first
};

Table& TheTable() {
  static Table* table = new Table();  // never destroyed: stats may run during exit
  return *table;
}

}  // namespace

void NoteHeardDirectoryTime(const std::string& cloud, int64_t claimed_ns, int64_t heard_ns) {
  const int64_t ns = claimed_ns > 0 && claimed_ns <= heard_ns ? claimed_ns : heard_ns;
  if (ns <= 0)
    return;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  const std::string key = Key(cloud);
  if (!t.times.insert_or_assign(key, ns).second)
    return;  // noted before: its place stays
  t.order.push_back(key);
  while (t.order.size() > kMaxHeardDirectories) {
    t.times.erase(t.order.front());
    t.order.pop_front();
  }
}

int64_t HeardDirectoryTimeNs(const std::string& cloud) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.times.find(Key(cloud));
  return it == t.times.end() ? 0 : it->second;
}

void ClearHeardDirectoryTimes() {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.times.clear();
  t.order.clear();
}

}  // namespace tovi
