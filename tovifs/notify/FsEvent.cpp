// Change events: names, text form and byte form.
#include "tovifs/notify/FsEvent.h"

#include <cstring>

namespace tovi::notify {
namespace {

// Turns change events into little-endian byte records and back, and also names, prints and
// compares them. Marshal and Parse mirror each other: a type byte, a length-prefixed name, then
// the fields the type's bits call for (second name, time, size) and last the creation time. The
// records carry no field tags, so a change to the order or presence of a field must be made in
// both. The Get helpers do not check bounds; Parse tests the remaining length before it calls
// them.
void PutU16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}

void PutS64(std::string* out, int64_t v) {
  // Shifting the unsigned form keeps negative values exact: a size of -1 becomes eight 0xFF bytes
  // and reads back as -1.
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) {
    out->push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  }
}

// Needs at + 1 inside the string. The uint8_t casts stop bytes from 0x80 up from being
// sign-extended: 0x34, 0x12 gives 0x1234.
uint16_t GetU16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

int64_t GetS64(const std::string& b, size_t at) {
  uint64_t u = 0;
  // Starts at the highest byte, which was written last; at + 7 must lie inside the string.
  for (int i = 7; i >= 0; --i) {
    u = (u << 8) | static_cast<uint8_t>(b[at + i]);
  }
  return static_cast<int64_t>(u);
}

// Returns false so that a caller can report and leave in one statement; a null `error` is
// accepted.
bool Fail(std::string* error, const char* text) {
  if (error != nullptr) {
    *error = text;
  }
  return false;
}

}  // namespace

std::string FsEventTypeName(uint8_t type) {
  // Must come first: 0xFF has all bits set and would otherwise be spelled out as RENAME with every
  // flag.
  if (type == FsEvent::MULTIPLE_CHANGES) {
    return "MULTIPLE_CHANGES";
  }
  std::string out;
  auto add = [&out](const char* word) {
    if (!out.empty()) {
      out += "|";
    }
    out += word;
  };
  // The low two bits are a number from 0 to 3 and give at most one word; the higher bits are
  // independent flags. 0xC2 reads "CREATED|IS_DIR|COMPLETED".
  switch (type & 3) {
    case 3:
      add("RENAME");
      break;
    case 2:
      add("CREATED");
      break;
    case 1:
      add("DELETED");
      break;
    default:
      break;
  }
  if (type & FsEvent::MODIFIED_TIME) add("MODIFIED_TIME");
  if (type & FsEvent::CREATION_TIME) add("CREATION_TIME");
  if (type & FsEvent::FILESIZE) add("FILESIZE");
  if (type & FsEvent::PERM_SECURITY) add("PERM_SECURITY");
  if (type & FsEvent::IS_DIR) add("IS_DIR");
  if (type & FsEvent::COMPLETED) add("COMPLETED");
  return out.empty() ? "EMPTY" : out;
}

std::ostream& operator<<(std::ostream& os, const FsEvent& e) {
  os << "event: {\n";
  // The cast makes the type print as a number; a uint8_t would go out as a character.
  os << "event_: " << std::hex << static_cast<unsigned>(e.event_);
  switch (e.event_ & 3) {
    case 1:
      os << " DELETED";
      break;
    case 2:
      os << " CREATED";
      break;
    case 3:
      os << " RENAME";
      break;
    default:
      break;
  }
  if (e.event_ & FsEvent::MODIFIED_TIME) os << " mtime";
  if (e.event_ & FsEvent::CREATION_TIME) os << " ctime";
  if (e.event_ & FsEvent::FILESIZE) os << " filesize";
  if (e.event_ & FsEvent::IS_DIR) os << " DIR";
  os << "\n";
  os << "arg1_: '" << e.arg1_ << "'\n";
  os << "arg2_: '" << e.arg2_ << "'\n";
  os << "timestamp_: " << e.timestamp_ << "\n";
  // Ends the hex mode set for event_, which would otherwise last into the numbers below and the
  // caller's later output.
  os << std::dec << "filesize_: " << e.filesize_ << "\n";
  os << "event_created_timestamp_: " << e.event_created_timestamp_ << "\n";
  os << "}\n";
  return os;
}

bool FsEvent::Marshal(std::string* out) const {
  out->clear();
  // Checked before anything is written, so the uint16_t casts below lose nothing. arg2_ counts
  // even for a type that does not write it.
  if (arg1_.size() > kMaxArgBytes || arg2_.size() > kMaxArgBytes) {
    return false;
  }
  if (event_ == EMPTY) {
    out->push_back('\0');
    if (!arg1_.empty()) {
      PutU16(out, static_cast<uint16_t>(arg1_.size()));
      out->append(arg1_);
    }
    return true;
  }
  // Needs its own branch: with all bits set, the general path would also write a second name, a
  // time and a size.
  if (event_ == MULTIPLE_CHANGES) {
    out->push_back(static_cast<char>(0x7F));
    PutU16(out, static_cast<uint16_t>(arg1_.size()));
    out->append(arg1_);
    PutS64(out, event_created_timestamp_ * 1000);
    return true;
  }
  // Drops COMPLETED, which matters to the local queue alone: 0x82 leaves as 0x02.
  out->push_back(static_cast<char>(event_ & 0x7F));
  PutU16(out, static_cast<uint16_t>(arg1_.size()));
  out->append(arg1_);
  if ((event_ & 3) == RENAME) {
    PutU16(out, static_cast<uint16_t>(arg2_.size()));
    out->append(arg2_);
  }
  // Both bits share one field, so eight bytes are written even when both are set.
  if (event_ & (MODIFIED_TIME | CREATION_TIME)) {
    PutS64(out, timestamp_ * 1000);
  }
  if (event_ & FILESIZE) {
    PutS64(out, filesize_);
  }
  // Closes a record of the general form: a CREATED of "a.txt" takes 1 + 2 + 5 + 8 = 16 bytes.
  PutS64(out, event_created_timestamp_ * 1000);
  return true;
}

bool FsEvent::Parse(const std::string& b, FsEvent* out, std::string* error) {
  *out = FsEvent();
  const size_t n = b.size();
  if (n == 0) {
    return Fail(error, "Event malformed 0");
  }
  const uint8_t type = static_cast<uint8_t>(b[0]);
  if (type == EMPTY) {
    return true;
  }
  if (type == 0x7F) {
    out->event_ = MULTIPLE_CHANGES;
    size_t p = 1;
    // This type does not fail to parse. If the name's length runs past the end, the name stays
    // empty and the time is looked for right after the length field; if fewer than eight bytes
    // remain, the time stays 0.
    if (n >= 3) {
      const size_t len = GetU16(b, 1);
      if (3 + len <= n) {
        out->arg1_ = b.substr(3, len);
        p = 3 + len;
      } else {
        p = 3;
      }
    }
    if (n >= p + 8) {
      out->event_created_timestamp_ = GetS64(b, p) / 1000;
    }
    return true;
  }
  out->event_ = type;
  if (n < 3) {
    return Fail(error, "Event malormed 1");
  }
  const size_t len = GetU16(b, 1);
  // From here on a failure leaves the fields read so far in `*out`, so its content counts only
  // when the result is true.
  if (n < 3 + len) {
    return Fail(error, "Event malformed 2");
  }
  out->arg1_ = b.substr(3, len);
  // p is the next unread byte; the checks below compare p plus the field's size with n before the
  // read.
  size_t p = 3 + len;
  if ((type & 3) == RENAME) {
    if (n < p + 2) {
      return Fail(error, "Event malformed 3");
    }
    const size_t len2 = GetU16(b, p);
    // The second length can be trusted to exist only after the check above, hence two steps for
    // one name.
    if (n < p + 2 + len2) {
      return Fail(error, "Event malformed 4");
    }
    out->arg2_ = b.substr(p + 2, len2);
    p += 2 + len2;
  }
  if (type & (MODIFIED_TIME | CREATION_TIME)) {
    if (n < p + 8) {
      return Fail(error, "Event malformed 5");
    }
    out->timestamp_ = GetS64(b, p) / 1000;
    p += 8;
  }
  if (type & FILESIZE) {
    if (n < p + 8) {
      return Fail(error, "Event malformed 6");
    }
    out->filesize_ = GetS64(b, p);
    p += 8;
  }
  // The creation time is mandatory, so the shortest record of this form has 11 bytes: type, a zero
  // length and the time.
  if (n < p + 8) {
    return Fail(error, "Event malformed 7");
  }
  out->event_created_timestamp_ = GetS64(b, p) / 1000;
  return true;
}

// The return value says whether a comparison exists, `*equal` what it found; on false `*equal` is
// not written. Differing types are unequal at once, so a file and a directory event do not match.
bool FsEvent::Equal(const FsEvent& a, const FsEvent& b, bool* equal, std::string* error) {
  if (a.event_ != b.event_) {
    *equal = false;
    return true;
  }
  // IS_DIR is masked out so that 0x42 uses the case of 0x02. MULTIPLE_CHANGES is passed around the
  // mask, which would turn 0xFF into 0xBF and miss its case.
  switch (a.event_ == MULTIPLE_CHANGES ? 0xFF : (a.event_ & ~IS_DIR & 0xFF)) {
    case 0x00:
      *equal = true;
      return true;
    case 0x01:
    case 0x02:
      *equal = a.arg1_ == b.arg1_;
      return true;
    case 0x03:
      *equal = a.arg1_ == b.arg1_ && a.arg2_ == b.arg2_;
      return true;
    case 0x04:
    case 0x08:
      *equal = a.arg1_ == b.arg1_ && a.timestamp_ == b.timestamp_;
      return true;
    case 0x10:
      *equal = a.arg1_ == b.arg1_ && a.filesize_ == b.filesize_;
      return true;
    case 0xFF:
      *equal = a.arg1_ == b.arg1_;
      return true;
    case 0x20:
      return Fail(error, "Not implemented yet 1");
    // Reached by combinations: 0x06 (CREATED with a time) or 0x82, since COMPLETED is not masked
    // out.
    default:
      return Fail(error, "Shouldn't be here ever");
  }
}

}  // namespace tovi::notify
