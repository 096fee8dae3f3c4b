// The prefetch orders: append rules, budget stop, pruning, order detection, re-append.
#include <gtest/gtest.h>

#include "tovifs/metadata/PrefetchOrders.h"
#include "tovifs/metadata/tests/ReadAheadFixture.h"

namespace tovi {
namespace {

using testing::CountingS3FS;
using testing::TempDir;

struct Node {
  const char* name;
  uint64_t inode;
  bool dir;
};

// Registers entries under s3://b/ and appends them to a list of the given kind.
std::vector<std::string> Place(int kind, std::initializer_list<Node> nodes) {
  auto map = std::make_shared<UriMap>();
  auto list = MakeRemoteObjMetaList(nullptr, map, kind, 0);
  for (const Node& node : nodes) {
    auto entry = std::make_unique<RemoteObjMeta>();
    entry->uri = node.name;
    entry->inode = node.inode;
    entry->dir = node.dir;
    list->Append(map->Register(std::move(entry)));
  }
  std::vector<std::string> out;
  for (RemoteObjMeta* e : list->Entries()) {
    out.push_back(e->uri);
  }
  return out;
}

TEST(PrefetchOrders, AppendRules) {
  using V = std::vector<std::string>;
  // Inode order leaves out an entry that does not increase the file id.
  EXPECT_EQ(Place(1, {{"f5", 5, false}, {"f3", 3, false}, {"f7", 7, false}}), (V{"f5", "f7"}));
  // Name order: files in placement order, then directories.
  EXPECT_EQ(Place(0, {{"d1", 0, true}, {"a", 0, false}, {"d2", 0, true}, {"b", 0, false}}),
            (V{"a", "b", "d1", "d2"}));
  // Directories first.
  EXPECT_EQ(Place(4, {{"a", 0, false}, {"d1", 0, true}, {"b", 0, false}, {"d2", 0, true}}),
            (V{"d1", "d2", "a", "b"}));
  EXPECT_EQ(Place(2, {{"x", 9, false}, {"d", 1, true}, {"y", 2, false}}), (V{"x", "d", "y"}));
  EXPECT_EQ(MakeRemoteObjMetaList(nullptr, std::make_shared<UriMap>(), 5, 0), nullptr);
}

// Sorting and expansion during a fill walk: a.txt, c.txt, then b and its children for the name
// order; b and its children first for directories-first; "a.b" before directory "a".
TEST(PrefetchOrders, FillWalkExpandsDirectoriesDepthFirst) {
  TempDir dir;
  for (const char* f : {"a.txt", "c.txt", "b/x", "b/y", "a/z", "a.b"}) {
    dir.Write(f, "data");
  }
  CountingS3FS fs(dir.path());
  struct Case {
    int kind;
    std::vector<std::string> opens;
  };
  const Case kCases[] = {
      {0, {"s3://b/a.b", "s3://b/a.txt", "s3://b/c.txt", "s3://b/a/z", "s3://b/b/x", "s3://b/b/y"}},
      {4, {"s3://b/a/z", "s3://b/b/x", "s3://b/b/y", "s3://b/a.b", "s3://b/a.txt", "s3://b/c.txt"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    CountingS3FS counting(dir.path());
    auto map = std::make_shared<UriMap>();
    auto list = MakeRemoteObjMetaList(nullptr, map, c.kind, 0);
    auto root = std::make_unique<RemoteObjMeta>();
    root->uri = "s3://b";
    root->dir = true;
    RemoteObjMeta* r = map->Register(std::move(root));
    list->Append(r);
    ASSERT_EQ(list->FillCache(&counting, r), 0);
    EXPECT_EQ(counting.Opens(), c.opens);
    EXPECT_EQ(list->CacheStart()->uri, c.opens.front());
    EXPECT_EQ(list->CacheEnd(), nullptr);
    map->Clear();
  }
  // A listing that fails stops the fill.
  fs.fail_listing.insert("s3://b/b");
  auto map = std::make_shared<UriMap>();
  auto list = MakeRemoteObjMetaList(nullptr, map, 0, 0);
  auto root = std::make_unique<RemoteObjMeta>();
  root->uri = "s3://b";
  root->dir = true;
  RemoteObjMeta* r = map->Register(std::move(root));
  list->Append(r);
  EXPECT_EQ(list->FillCache(&fs, r), -1);
}

// Fills of N files with a chosen chunk size: the byte budget stops the walk once it is not
// above one chunk.
TEST(PrefetchOrders, BudgetStopsBelowOneChunk) {
  TempDir dir;
  for (const char* f : {"f1", "f2", "f3"}) {
    dir.Write(f, "x");
  }
  struct Case {
    uint64_t chunk;
    size_t opened;
    const char* end;  // where the walk stopped; null: end of the order
  };
  const Case kCases[] = {
      {uint64_t{1} << 31, 0, "s3://b/f1"},  // the budget equals one chunk: nothing opens
      {uint64_t{1} << 30, 1, "s3://b/f2"},  // one file takes a chunk, leaving one chunk
      {uint64_t{8} << 20, 3, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.chunk);
    CountingS3FS fs(dir.path());
    auto map = std::make_shared<UriMap>();
    auto list = MakeRemoteObjMetaList(nullptr, map, 2, c.chunk);
    for (const char* f : {"f1", "f2", "f3"}) {
      auto e = std::make_unique<RemoteObjMeta>();
      e->uri = std::string("s3://b/") + f;
      e->size = 1;
      list->Append(map->Register(std::move(e)));
    }
    ASSERT_EQ(list->FillCache(&fs, list->Head()), 0);
    EXPECT_EQ(fs.Opens().size(), c.opened);
    EXPECT_EQ(list->CacheEnd() ? list->CacheEnd()->uri : "(end)", c.end ? c.end : "(end)");
    if (c.opened > 0) {
      EXPECT_EQ(list->ChunkBudget(), kOrderChunkBudget - static_cast<int64_t>(c.opened));
    }
  }
}

TEST(PrefetchOrders, PruneKeepsSixBehindTheHit) {
  TempDir dir;
  auto map = std::make_shared<UriMap>();
  auto list = MakeRemoteObjMetaList(nullptr, map, 2, 0);
  std::vector<RemoteObjMeta*> entries;
  for (int i = 0; i < 12; ++i) {
    dir.Write("f" + std::to_string(i), "x");
    auto e = std::make_unique<RemoteObjMeta>();
    e->uri = "s3://b/f" + std::to_string(i);
    e->size = 1;
    entries.push_back(map->Register(std::move(e)));
    list->Append(entries.back());
  }
  CountingS3FS fs(dir.path());
  ASSERT_EQ(list->FillCache(&fs, list->Head()), 0);
  const int64_t full = list->ChunkBudget();
  std::unique_ptr<ClientFile> file;
  // Six steps after the window start: nothing is closed.
  ASSERT_EQ(list->PruneCache(entries[6], &file), 0);
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(list->CacheStart(), entries[0]);
  EXPECT_TRUE(entries[0]->file);
  EXPECT_EQ(list->ChunkBudget(), full + 1);  // the handed-out file's share came back
  // Seven steps: the first entry only is closed and its budget returned.
  ASSERT_EQ(list->PruneCache(entries[7], &file), 0);
  EXPECT_FALSE(entries[0]->file);
  EXPECT_TRUE(entries[1]->file);
  EXPECT_EQ(list->CacheStart(), entries[1]);
  EXPECT_EQ(list->ChunkBudget(), full + 3);
  EXPECT_EQ(list->PruneCache(nullptr, &file), -1);
  auto empty = MakeRemoteObjMetaList(nullptr, map, 0, 0);
  EXPECT_EQ(empty->PruneCache(entries[3], &file), -1);  // no window
  map->Clear();
}

TEST(PrefetchOrders, DetectOrder) {
  auto map = std::make_shared<UriMap>();
  FileOrder order(nullptr, map, 0);
  std::deque<std::string> history;
  for (int i = 0; i < 6; ++i) {
    auto e = std::make_unique<RemoteObjMeta>();
    e->uri = "s3://b/f" + std::to_string(i);
    e->inode = 10 - static_cast<uint64_t>(i);  // falling ids: the inode order keeps only f0
    RemoteObjMeta* r = map->Register(std::move(e));
    order.List(2)->Append(r);
    order.List(3)->Append(r);
    order.List(1)->Append(r);
    history.push_back("s3://b/f" + std::to_string(i));
  }
  history.pop_back();
  std::deque<std::string> four(history.begin(), history.begin() + 4);
  EXPECT_EQ(order.DetectOrder(four), -1);
  EXPECT_EQ(order.Index(), -1);
  // Arrival order: lists 2 and 3 both follow; the first candidate wins...
  EXPECT_EQ(order.DetectOrder(history), 1);
  EXPECT_EQ(order.Index(), 2);
  // ...and while list 2 is current, the non-expanding FIFO list takes over.
  EXPECT_EQ(order.DetectOrder(history), 1);
  EXPECT_EQ(order.Index(), 3);
  std::deque<std::string> jumbled = {"s3://b/f0", "s3://b/f2", "s3://b/f1", "s3://b/f3",
                                     "s3://b/f4"};
  EXPECT_EQ(order.DetectOrder(jumbled), -1);
  std::deque<std::string> unknown = {"s3://b/zz", "s3://b/f1", "s3://b/f2", "s3://b/f3",
                                     "s3://b/f4"};
  EXPECT_EQ(order.DetectOrder(unknown), -1);
}

// Appending an entry the chain already holds (the tail itself, one in the middle, the shared
// arrival chain) re-links it without a cycle, and a fill over the chain ends.
TEST(PrefetchOrders, ReAppendLeavesNoCycle) {
  TempDir dir;
  auto map = std::make_shared<UriMap>();
  FileOrder order(nullptr, map, 0);
  std::vector<RemoteObjMeta*> e;
  for (const char* name : {"a", "b", "c"}) {
    dir.Write(name, "x");
    auto made = std::make_unique<RemoteObjMeta>();
    made->uri = std::string("s3://b/") + name;
    made->size = 1;
    e.push_back(map->Register(std::move(made)));
  }
  RemoteObjMetaList* fifo = order.List(2);
  RemoteObjMetaList* other = order.List(3);
  for (RemoteObjMeta* x : e) {
    fifo->Append(x);
    other->Append(x);
  }
  fifo->Append(e[2]);   // the tail again
  fifo->Append(e[0]);   // the head again
  other->Append(e[0]);  // the sibling list follows the shared link
  auto uris = [](RemoteObjMetaList* list) {
    std::vector<std::string> out;
    for (RemoteObjMeta* x : list->Entries()) {
      out.push_back(x->uri);
    }
    return out;
  };
  const std::vector<std::string> expected = {"s3://b/b", "s3://b/c", "s3://b/a"};
  EXPECT_EQ(uris(fifo), expected);
  EXPECT_EQ(fifo->Tail(), e[0]);
  EXPECT_EQ(e[0]->next[2], nullptr);
  // A sorted order places an entry it already holds once more, unlinking it first.
  RemoteObjMetaList* lex = order.List(0);
  lex->Append(e[0]);
  lex->Append(e[1]);
  lex->Append(e[0]);
  EXPECT_EQ(uris(lex), (std::vector<std::string>{"s3://b/b", "s3://b/a"}));
  EXPECT_EQ(lex->Entries().size(), 2u);
  CountingS3FS fs(dir.path());
  ASSERT_EQ(fifo->FillCache(&fs, fifo->Head()), 0);
  EXPECT_EQ(fs.Opens().size(), 3u);
  // A chain made cyclic behind the lists' backs still ends the walk (with a failure).
  e[0]->next[2] = e[1];
  for (RemoteObjMeta* x : e) {
    x->CloseFile();
  }
  EXPECT_EQ(fifo->FillCache(&fs, fifo->Head()), -1);
  e[0]->next[2] = nullptr;
  map->Clear();
}

}  // namespace
}  // namespace tovi
