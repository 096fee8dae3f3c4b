// The path selector: scheme forms by level, root forms, registry, normalisation.
#include "tovifs/clientfs/SelectClientFSImpl.h"

#include <unistd.h>

#include "tovifs/clientfs/tests/TestSupport.h"

namespace tovi {
namespace {

using testing::StandInCloudFS;

// A selector with stand-in "s3", "gs" and "az" back ends and working directory /work.
class SelectorTest : public ::testing::Test {
 protected:
  SelectorTest() {
    std::vector<InitialScheme> initial;
    for (const char* name : {"s3", "gs", "az"}) {
      auto fs = std::make_unique<StandInCloudFS>(name);
      // Taken before the move on the next line, since the selector is given the back end and the
      // tests still need to reach it.
      backs_[name] = fs.get();
      initial.push_back(InitialScheme{name, std::move(fs), true});
    }
    selector_ = std::make_unique<SelectClientFSImpl>(initial);
    selector_->SetWorkingDirectoryOverride(&cwd_);
  }
  std::string Name(ClientFS* fs) {
    for (auto& [name, back] : backs_) {
      if (back == fs) return name;
    }
    return fs == selector_->GetLocalClientFS() ? "local" : "?";
  }
  // Declared before selector_, which is given its address, so that it is destroyed later than the
  // selector.
  std::string cwd_ = "/work";
  std::map<std::string, StandInCloudFS*> backs_;
  std::unique_ptr<SelectClientFSImpl> selector_;
};

TEST_F(SelectorTest, PathFormsByLevel) {
  struct Case {
    const char* path;
    int lowest_level;  // 5: only with use_root; 0: never
    bool use_root;
    const char* back;
    const char* remainder;
  };
  // Each level admits more forms: 1 takes a leading scheme, 2 also a single slash after the colon
  // or a separator before the scheme, 3 a scheme below the working directory, and 4 one below
  // other directories. In the namespace form the first separator may be a backslash, but the one
  // after the root word must be a slash.
  const Case kCases[] = {
      {"s3://bucket/dir/f", 1, false, "s3", "bucket/dir/f"},
      {"s3:", 1, false, "s3", ""},
      {"s3:/", 1, false, "s3", ""},
      {"s3:/bucket", 2, false, "s3", "bucket"},
      {"/s3:/bucket/f", 2, false, "s3", "bucket/f"},
      {"/s3://bucket/f", 2, false, "s3", "bucket/f"},
      {"/s3:", 2, false, "s3", ""},
      {"\\s3:\\bucket\\f", 2, false, "s3", "bucket\\f"},
      {"/work/s3:/bucket/f", 3, false, "s3", "bucket/f"},
      {"x/y/s3:/bucket", 4, false, "s3", "bucket"},
      {"x/y/s3:", 4, false, "s3", ""},
      {"/tovi/s3/bucket/dir", 0, true, "s3", "bucket/dir"},
      {"\\tovi/s3/bucket/dir", 0, true, "s3", "bucket/dir"},
      {"/tovi/s3", 0, true, "s3", ""},
      {"/tovi/s3//./bucket", 0, true, "s3", "bucket"},
      {"/tovi/gs/b", 0, true, "gs", "b"},
      {"/tovi", -1, true, "local", nullptr},
      {"/tovi/", -1, true, "local", nullptr},
      {"/tovi\\s3\\b", -1, true, "local", nullptr},
      {"/tovi/x/b", -1, true, "local", nullptr},  // a one-letter scheme component
      {"D:/x", -1, false, "local", nullptr},
      {"D:\\x", -1, false, "local", nullptr},
      {"xx://b", -1, false, "local", nullptr},
      {"", -1, true, "local", nullptr},
  };
  for (const Case& c : kCases) {
    for (int level = 0; level <= 4; ++level) {
      for (bool use_root : {false, true}) {
        SCOPED_TRACE(std::string(c.path) + " level " + std::to_string(level) +
                     (use_root ? " root" : ""));
        // A positive lowest_level matches from that level upwards, whatever use_root is. With 0
        // the path matches at each level but only with use_root, and with a negative value it does
        // not match.
        const bool expect_match = c.lowest_level > 0 ? level >= c.lowest_level
                                                     : c.lowest_level == 0 && use_root;
        auto [fs, rest] = selector_->Select(c.path, static_cast<int8_t>(level), use_root);
        if (expect_match) {
          EXPECT_EQ(Name(fs), c.back);
          EXPECT_STREQ(rest, c.remainder);
        } else {
          EXPECT_EQ(fs, selector_->GetLocalClientFS());
          // Both sides are character pointers, so this compares addresses: the local file system
          // must get the caller's own pointer, not an equal copy.
          EXPECT_EQ(rest, c.path) << "the local file system receives the path itself";
        }
      }
    }
  }
}

// The path lies below the working directory and contains s3:/, which levels 3 and 4 would
// otherwise accept. The leading drive letter ends the search first, and the path stays local.
TEST_F(SelectorTest, DriveFormBlocksLaterLevels) {
  cwd_ = "D:/work";
  auto [fs, rest] = selector_->Select("D:/work/s3:/b", 4, true);
  EXPECT_EQ(fs, selector_->GetLocalClientFS());
}

// Two separate switches are covered. Disabling one scheme sends its paths to the local file system
// while gs goes on working; disallowing cloud schemes does the same for a scheme that is enabled,
// and also stops new registrations.
TEST_F(SelectorTest, DisabledAndUnallowedSchemesFallBackToLocal) {
  selector_->SetSchemeEnabled("s3", false);
  EXPECT_EQ(selector_->Select("s3://b/k", 4, true).first, selector_->GetLocalClientFS());
  EXPECT_EQ(selector_->Select("gs://b/k", 1, false).first, backs_["gs"]);
  EXPECT_TRUE(selector_->HasScheme("s3")) << "registered, though disabled";
  selector_->SetSchemeEnabled("s3", true);
  selector_->SetCloudSchemesAllowed(false);
  EXPECT_EQ(selector_->Select("s3://b/k", 4, true).first, selector_->GetLocalClientFS());
  std::unique_ptr<RemoteClientFS> extra = std::make_unique<StandInCloudFS>("testLocal");
  EXPECT_FALSE(selector_->AddClientFS(extra));
  // The refused back end must still be here: AddClientFS takes the unique_ptr by reference and
  // empties it only on success.
  EXPECT_NE(extra, nullptr);
  selector_->SetCloudSchemesAllowed(true);
}

TEST_F(SelectorTest, RegistryOrderAndDuplicateRegistration) {
  std::unique_ptr<RemoteClientFS> alt = std::make_unique<StandInCloudFS>("alts3");
  EXPECT_TRUE(selector_->AddClientFS(alt));
  EXPECT_EQ(alt, nullptr) << "the registry took it";
  std::unique_ptr<RemoteClientFS> dup = std::make_unique<StandInCloudFS>("gs");
  EXPECT_FALSE(selector_->AddClientFS(dup));
  EXPECT_NE(dup, nullptr) << "a taken name leaves the back end with the caller";
  std::vector<std::string> names;
  for (auto& [fs, name] : selector_->GetEnabledSchemes()) {
    names.push_back(name);
  }
  // The order is neither that of registration, which was s3, gs, az, nor alphabetical, since alts3
  // comes last. Code that walks the schemes sees this order.
  EXPECT_EQ(names, (std::vector<std::string>{"az", "gs", "s3", "alts3"}));
  EXPECT_EQ(selector_->Select("alts3://b", 1, false).second, std::string("b"));
}

TEST_F(SelectorTest, RootPrefixWord) {
  std::string word = "data";
  // This call takes a std::string and exchanges it: the new word goes in and the old one comes
  // back in the same variable. Only one word is in force, so /tovi/ paths are local until it is
  // set again.
  selector_->SetRootPrefix(word, 0);
  EXPECT_EQ(word, "tovi") << "the caller receives the previous word";
  EXPECT_EQ(selector_->Select("/data/s3/b", 1, true).first, backs_["s3"]);
  EXPECT_EQ(selector_->Select("/tovi/s3/b", 1, true).first, selector_->GetLocalClientFS());
  selector_->SetRootPrefix("", 0);
  EXPECT_EQ(selector_->RootWord(), "tovi");
  EXPECT_EQ(selector_->Select("/tovi/s3/b", 1, true).first, backs_["s3"]);
}

// The root word may be a path of several components, written without its leading slash, hence
// substr(1). If it names a directory reached through a symbolic link, SetRootPrefix returns the
// resolved word, and both spellings then lead to the cloud schemes.
TEST_F(SelectorTest, RealRootWordFollowsTheDirectorysFinalName) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (dir / "alias").c_str()), 0);
  const std::string word = (dir / "alias").substr(1);
  const std::string real = selector_->SetRootPrefix(word.c_str(), 0);
  EXPECT_EQ(real, (dir / "real").substr(1));
  EXPECT_EQ(selector_->Select(("/" + real + "/gs/b/k").c_str(), 1, true).first, backs_["gs"]);
  EXPECT_EQ(selector_->Select(("/" + word + "/gs/b/k").c_str(), 1, true).first, backs_["gs"]);
  // Holds only on a machine that has no /tovi directory.
  EXPECT_EQ(selector_->SetRootPrefix("tovi", 0), "") << "no directory: no real word";
}

TEST_F(SelectorTest, ToCloudPathExamples) {
  struct Case {
    const char* path;
    bool use_root;
    const char* cloud;
  };
  // A bucket alone gets a trailing slash here. The text is simplified for local paths as well, and
  // backslashes become slashes, so D:\x\.\y gives D:/x/y.
  const Case kCases[] = {
      {"/tovi/s3/bucket/a/../b", true, "s3://bucket/b"},
      {"/tovi/s3/bucket", true, "s3://bucket/"},
      {"s3://bucket//x/./y", false, "s3://bucket/x/y"},
      {"D:\\x\\.\\y", false, "D:/x/y"},
      {"/local/a/./b", true, "/local/a/b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(selector_->ToCloudPath(c.path, 1, c.use_root), c.cloud);
  }
}

TEST_F(SelectorTest, PinStateCallbackReturnsTheLastNonNullPrevious) {
  int marker = 0;
  // Only the middle of the three back ends answers with a pointer. The null that s3 gives
  // afterwards must not overwrite it.
  backs_["gs"]->user_data_answer = &marker;  // az, gs, s3 answer null, p, null
  EXPECT_EQ(selector_->SetPinStateCallback(reinterpret_cast<void*>(0x1), nullptr), &marker);
}

TEST_F(SelectorTest, ForkHooksHoldTheClientManagerLock) {
  int prepared = 0;
  int resumed = 0;
  // The first hook runs in OnForkPrepare and the third in OnForkParent. The second is null and
  // belongs to neither of these two calls.
  SetSelectorForkHooks({[&] { ++prepared; }, nullptr, [&] { ++resumed; }});
  selector_->OnForkPrepare();
  EXPECT_FALSE(GetClientManagerLock().try_lock());
  selector_->OnForkParent();
  // Success shows that OnForkParent released the lock. The test now holds it itself and must
  // unlock it.
  ASSERT_TRUE(GetClientManagerLock().try_lock());
  GetClientManagerLock().unlock();
  // The hooks refer to prepared and resumed, which are locals of this test, so they must be
  // removed before it returns.
  SetSelectorForkHooks({});
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(resumed, 1);
}

TEST(SelectorVariantsTest, LocalOnlyAndFullRegisterWhatExists) {
  SelectLocalOnlyClientFSImpl local_only;
  EXPECT_EQ(local_only.Select("/tovi/s3/b", 4, true).first, local_only.GetLocalClientFS());
  EXPECT_TRUE(local_only.GetEnabledSchemes().empty());
  EXPECT_EQ(local_only.GetAuxiliaryClientFS(), nullptr);

  // Factories are registered outside the selector, so this must come before full is built: its
  // constructor picks up the schemes that have a factory at that moment.
  RegisterCloudBackEndFactory("az", [] { return std::make_unique<StandInCloudFS>("az"); });
  RegisterCloudBackEndFactory("s3", [] { return std::make_unique<StandInCloudFS>("s3"); });
  SelectFullClientFSImpl full;
  std::vector<std::string> names;
  for (auto& [fs, name] : full.GetEnabledSchemes()) {
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"az", "s3"})) << "gs has no factory here";
  EXPECT_FALSE(full.HasScheme("alts3"));
  // A null factory withdraws the registration. Without this, both would remain for selectors built
  // later, including light below.
  RegisterCloudBackEndFactory("az", nullptr);
  RegisterCloudBackEndFactory("s3", nullptr);
  SelectLightClientFSImpl light;
  EXPECT_TRUE(light.GetEnabledSchemes().empty());
}

TEST(NormalisePathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A ".." removes the component before it. With nothing left to remove it vanishes in an absolute
  // path but stays in a relative one, so /../x gives /x and ../../x is kept. A relative path that
  // cancels out, b/.., gives ".", and "./" alone stays as it is.
  const Case kCases[] = {
      {"./a/b", "a/b"},       {"././a", "a"},        {"./", "./"},
      {"a//b///c", "a/b/c"},  {"a/./b/./c", "a/b/c"}, {"a/b/../c", "a/c"},
      {"/a/../c", "/c"},      {"a/../c", "c"},       {"/../x", "/x"},
      {"../../x", "../../x"}, {"a/b/c/../../d", "a/d"}, {"a/.", "a/"},
      {"/.", "/"},            {"a/b/..", "a"},       {"/a/..", "/"},
      {"/..", "/"},           {"b/..", "."},         {"../..", "../.."},
      {"/x/./../y", "/y"},    {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    const size_t changed = NormalisePath(text);
    EXPECT_EQ(text, c.out);
    // npos is the sign that nothing was changed, so it must appear exactly when input and output
    // are equal.
    EXPECT_EQ(changed == std::string::npos, std::string(c.in) == c.out);
  }
}

}  // namespace
}  // namespace tovi
