// Message bodies and the watch stream reader: framing, version, key, limits and replays.
#include "tovifs/notify/MessageFormat.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tovifs/notify/ChannelIdentity.h"
#include "tovifs/notify/tests/PythonCheck.h"

namespace tovi::notify {
namespace {

using testing_support::HexOf;
using testing_support::RunPython;

// Builds encrypted message bodies, frames them and feeds the bytes to a StreamReader to see which
// events come out and which counters move. Malformed batches are encrypted through Python with the
// right key, so they pass decryption and fail only when the batch is parsed. A bad body costs one
// frame and reading goes on, while a bad prefix ends the stream. The fixture draws a new seed for
// each test, and its vector sequence keeps bodies distinct.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

FsEvent Event(uint8_t type, const std::string& name, int64_t created) {
  FsEvent e;
  e.event_ = type;
  e.arg1_ = name;
  e.filesize_ = -1;
  e.event_created_timestamp_ = created;
  return e;
}

std::string Frame(const std::string& body) {
  return EncodeFrameLength(static_cast<uint32_t>(body.size())) + body;
}

// Encrypts an arbitrary plaintext with Python's cryptography package: "00 00", ciphertext,
// tag, vector.
std::string RawBody(const std::string& key, const std::string& plain) {
  const std::string iv = RandomBytes(12);
  const std::string hex = RunPython(
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "k,iv,p=[bytes.fromhex(x) for x in sys.argv[1:]]\n"
      "print(AESGCM(k).encrypt(iv,p,None).hex())\n",
      {HexOf(key), HexOf(iv), plain.empty() ? "\"\"" : HexOf(plain)});
  std::string ct;
  EXPECT_TRUE(HexDecode(hex, &ct)) << hex;
  return std::string(2, '\0') + ct + iv;
}

// Count and record lengths are little-endian: 10001 is 0x2711 and goes out as 11 27 00 00. The
// count is not checked against the records, so a test can announce more than it supplies.
std::string Batch(uint32_t count, const std::vector<std::string>& records) {
  std::string out = "toviFSEV";
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
  for (const std::string& r : records) {
    uint32_t n = static_cast<uint32_t>(r.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += r;
  }
  return out;
}

class MessageFormatTest : public ::testing::Test {
 protected:
  const std::string root_ = "s3://bucket";
  const std::string seed_ = RandomBytes(16);
  // Initialised from root_ and seed_, so it must stay declared after them.
  const std::string key_ = DeriveNotificationKey(root_, seed_);
  IvSequence ivs_;

  std::string Body(const std::vector<FsEvent>& events) {
    return EncryptEvents(key_, ivs_.Next(), events);
  }
  // Feeds `stream` to a fresh reader in pieces cut at `cuts`; returns the names handed over.
  std::vector<std::string> Read(StreamReader& reader, const std::string& stream,
                                std::vector<size_t> cuts = {}, bool* ok = nullptr) {
    std::vector<std::string> names;
    // The end of the stream becomes the last cut, so ten bytes cut at 4 are fed as 0-4 and 4-10.
    // Cuts must ascend, because cut - from is unsigned and would wrap.
    cuts.push_back(stream.size());
    size_t from = 0;
    bool all = true;
    for (size_t cut : cuts) {
      // Feed stands left of &&, so later pieces are still fed after one has failed.
      all = reader.Feed(stream.data() + from, cut - from, NowUs(), [&](const FsEvent& e) {
              names.push_back(e.arg1_);
              return true;
            }) && all;
      from = cut;
    }
    if (ok != nullptr) *ok = all;
    return names;
  }
};

TEST_F(MessageFormatTest, FrameLengthPrefixes) {
  struct Case {
    uint32_t length;
    std::string bytes;
  };
  // Longer forms look like UTF-8 but start counting where the shorter form ends: two bytes from
  // 128, three from 2176. 65536 - 2176 is 0xF780, whose bits split 4, 6 and 6 into EF 9E 80.
  const Case kCases[] = {
      {0, std::string(1, '\0')},        {127, "\x7F"},
      {128, "\xC0\x80"},                {2175, "\xDF\xBF"},
      {2176, "\xE0\x80\x80"},           {65536, "\xEF\x9E\x80"},
      {67711, "\xEF\xBF\xBF"},          {67712, "\xF0\x80\x80\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(EncodeFrameLength(c.length), c.bytes);
    uint32_t length = 0;
    EXPECT_EQ(DecodeFrameLength(c.bytes, 0, &length), c.bytes.size());
    EXPECT_EQ(length, c.length);
    // Every proper beginning is incomplete, not invalid.
    for (size_t n = 1; n < c.bytes.size(); ++n) {
      // Starts true, so the check holds only if the decoder clears it. A return of 0 covers both
      // incomplete and invalid; this flag tells them apart.
      bool invalid = true;
      EXPECT_EQ(DecodeFrameLength(c.bytes.substr(0, n), 0, &length, &invalid), 0u);
      EXPECT_FALSE(invalid);
    }
  }
  for (const std::string& bad : {std::string("\x80"), std::string("\xF8"), std::string("\xC0\x41")}) {
    bool invalid = false;
    uint32_t length = 0;
    EXPECT_EQ(DecodeFrameLength(bad, 0, &length, &invalid), 0u);
    EXPECT_TRUE(invalid);
  }
}

TEST_F(MessageFormatTest, FramesSplitAtEveryByteAreReadWhole) {
  const int64_t now = NowUs();
  // A zero length is a whole frame by itself and counts as a heartbeat; the two here must count as
  // 2 wherever the cut falls.
  const std::string stream = EncodeFrameLength(0) + Frame(Body({Event(2, "a", now)})) +
                             EncodeFrameLength(0) +
                             Frame(Body({Event(1, "b", now), Event(0x14, "c", now)}));
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    StreamReader reader(root_, seed_);
    bool ok = false;
    EXPECT_EQ(Read(reader, stream, {cut}, &ok), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(reader.counters().heartbeats, 2u);
  }
  // Byte by byte as well.
  StreamReader reader(root_, seed_);
  std::vector<size_t> cuts;
  for (size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
  EXPECT_EQ(Read(reader, stream, cuts).size(), 3u);
}

TEST_F(MessageFormatTest, BadFramesAreDroppedAndReadingGoesOn) {
  const int64_t now = NowUs();
  const std::string good = Frame(Body({Event(2, "next", now)}));
  std::string version1 = Body({Event(2, "v1", now)});
  version1[0] = 1;
  const std::string other_key =
      EncryptEvents(DeriveNotificationKey(root_, RandomBytes(16)), ivs_.Next(), {Event(2, "k", now)});
  const std::string other_root =
      EncryptEvents(DeriveNotificationKey("s3://other", seed_), ivs_.Next(), {Event(2, "r", now)});
  std::string flipped = Body({Event(2, "f", now)});
  struct Case {
    const char* name;
    std::string body;
  };
  // Batch(2, ...) carries one record of 12 bytes, so the second has no length field to read. In
  // the last case one event is 121 s old, and the young one ahead of it must be held back too: one
  // stale event rejects the whole batch.
  std::vector<Case> cases = {
      {"too short for version", std::string(1, '\0')},
      {"version 1", version1},
      {"wrong key", other_key},
      {"other bucket's key", other_root},
      {"30 bytes", std::string(30, '\0')},
      {"count 10001", RawBody(key_, Batch(10001, {}))},
      {"empty record", RawBody(key_, Batch(1, {""}))},
      {"truncated record", RawBody(key_, Batch(2, {std::string("\x01\x01\x00x", 4) + std::string(8, '\0')}))},
      {"bad magic", RawBody(key_, "toviFSEX" + std::string(4, '\0'))},
      {"second event too old",
       Body({Event(2, "young", now), Event(2, "old", now - 121'000'000)})},
  };
  // Starts past the two version bytes. Steps of 7 are shorter than the 16-byte tag and the 12-byte
  // vector, so ciphertext, tag and vector are each hit at least once.
  for (size_t i = 2; i < flipped.size(); i += 7) {
    std::string f = flipped;
    f[i] ^= 0x01;
    cases.push_back({"flipped byte", f});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same good frame follows every case, so a shared reader would drop it as a replay from
    // the second case on.
    StreamReader reader(root_, seed_);
    bool ok = false;
    EXPECT_EQ(Read(reader, Frame(c.body) + good, {}, &ok), std::vector<std::string>{"next"});
    EXPECT_TRUE(ok);
    EXPECT_EQ(reader.counters().dropped, 1u);
  }
  // A batch of zero events decrypts and hands nothing over.
  StreamReader reader(root_, seed_);
  EXPECT_TRUE(Read(reader, Frame(RawBody(key_, Batch(0, {})))).empty());
  EXPECT_EQ(reader.counters().messages, 1u);
}

TEST_F(MessageFormatTest, OversizedOrGarbledPrefixAbortsTheStream) {
  struct Case {
    const char* name;
    std::string stream;
    bool ok;
  };
  // 65537 fails on the prefix alone. The 65536 body of z is no valid message, but that only drops
  // a frame. In the last case 0x7F takes 127 bytes, then each 0x05 opens a six-byte frame: 69873
  // bytes make 11645 of them, with 3 left waiting.
  const Case kCases[] = {
      {"65537", EncodeFrameLength(65537) + "x", false},
      {"65536 accepted", Frame(std::string(65536, 'z')), true},
      {"garbage", std::string("\x80\x80\x80"), false},
      {"full buffer", std::string(1, '\x7F') + std::string(70000, '\x05'), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamReader reader(root_, seed_);
    bool ok = true;
    Read(reader, c.stream, {}, &ok);
    EXPECT_EQ(ok, c.ok);
  }
  // More than the buffer limit pending at once aborts.
  StreamReader reader(root_, seed_);
  // The prefix takes three bytes and waits for its body, so they are still pending when the next
  // feed adds a full kMaxReceiveBuffer.
  const std::string start = EncodeFrameLength(60000);
  EXPECT_TRUE(reader.Feed(start.data(), start.size(), NowUs(), [](const FsEvent&) { return true; }));
  const std::string big(kMaxReceiveBuffer, 'q');
  EXPECT_FALSE(reader.Feed(big.data(), big.size(), NowUs(), [](const FsEvent&) { return true; }));
}

TEST_F(MessageFormatTest, ReplayedBodyIsDropped) {
  const std::string frame = Frame(Body({Event(2, "once", NowUs())}));
  StreamReader reader(root_, seed_);
  EXPECT_EQ(Read(reader, frame + frame).size(), 1u);
  // A new watch request (reconnect) keeps the window.
  reader.ResetBuffer();
  EXPECT_TRUE(Read(reader, frame).empty());
  EXPECT_EQ(reader.counters().replays, 2u);
  EXPECT_EQ(Read(reader, Frame(Body({Event(2, "twice", NowUs())}))).size(), 1u);
}

TEST_F(MessageFormatTest, BodiesDecryptIndependentlyAndVectorsAdvance) {
  IvSequence seq(std::string(12, '\x10'));
  const std::string iv0 = seq.Next();
  const std::string iv1 = seq.Next();
  EXPECT_EQ(iv0, std::string(12, '\x10'));
  // The step goes into the first byte, 0x10 to 0x11. Next returns the value before advancing,
  // which is why iv0 is the start itself.
  EXPECT_EQ(iv1, std::string("\x11") + std::string(11, '\x10'));
  const std::vector<FsEvent> events = {Event(2, "x", 5)};
  const std::string a = EncryptEvents(key_, iv0, events);
  const std::string b = EncryptEvents(key_, iv1, events);
  std::string marshalled;
  ASSERT_TRUE(events[0].Marshal(&marshalled));
  // Version 2, magic and count 12, record length 4, the record, tag 16, vector 12.
  ASSERT_EQ(a.size(), 2 + 12 + 4 + marshalled.size() + 16 + 12);
  // 30 is version, tag and vector together, so only ciphertext is compared; differing tags or
  // vectors alone could not make this pass.
  EXPECT_NE(a.substr(2, a.size() - 30), b.substr(2, b.size() - 30));
  EXPECT_EQ(a.substr(a.size() - 12), iv0);
  // AES-256-GCM of Python's cryptography package opens it: the batch is "toviFSEV", count 1,
  // one record.
  const std::string plain = RunPython(
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "k,b=[bytes.fromhex(x) for x in sys.argv[1:]]\n"
      "print(AESGCM(k).decrypt(b[-12:],b[2:-12],None).hex())\n",
      {HexOf(key_), HexOf(a)});
  EXPECT_EQ(plain, HexOf(Batch(1, {marshalled})));
  EXPECT_TRUE(EncryptEvents(key_.substr(1), iv0, events).empty());
}

}  // namespace
}  // namespace tovi::notify
