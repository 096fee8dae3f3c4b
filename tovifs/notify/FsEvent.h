// One change event as it travels between mounts of a bucket: the record, its type names, its
// diagnostic text form and its byte form (writer and parser).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tovi::notify {

// A plain value; copies own their strings. Not thread-safe (values are copied, not shared).
struct FsEvent {
  static constexpr uint8_t EMPTY = 0x00;
  static constexpr uint8_t DELETED = 0x01;
  static constexpr uint8_t CREATED = 0x02;
  static constexpr uint8_t RENAME = 0x03;
  static constexpr uint8_t MODIFIED_TIME = 0x04;
  static constexpr uint8_t CREATION_TIME = 0x08;
  static constexpr uint8_t FILESIZE = 0x10;
  static constexpr uint8_t PERM_SECURITY = 0x20;
  static constexpr uint8_t IS_DIR = 0x40;
  static constexpr uint8_t COMPLETED = 0x80;
  static constexpr uint8_t MULTIPLE_CHANGES = 0xFF;
  // The longest argument the 16-bit length fields can carry.
  static constexpr size_t kMaxArgBytes = 65535;

  uint8_t event_ = 0;
  std::string arg1_;
  std::string arg2_;
  int64_t timestamp_ = 0;                // microseconds
  int64_t filesize_ = 0;                 // bytes, -1 none
  int64_t event_created_timestamp_ = 0;  // microseconds since 1970 (system clock)
  int64_t match_id = 0;                  // local only, never marshalled

  // The byte form (times in nanoseconds, COMPLETED cleared, MULTIPLE_CHANGES as 0x7F). An
  // argument longer than kMaxArgBytes cannot be described by the format: returns false and
  // leaves `out` empty.
  bool Marshal(std::string* out) const;

  // Parses one byte form. On failure returns false with `error` set to the parser's message
  // ("Event malformed 0", "Event malormed 1", "Event malformed 2" ... "Event malformed 7");
  // never reads past the input. Bytes after the last field are ignored.
  static bool Parse(const std::string& bytes, FsEvent* out, std::string* error);

  // Equality by the fields the type carries. Returns false with `error` set ("Not implemented
  // yet 1", "Shouldn't be here ever") for types that have no defined comparison.
  static bool Equal(const FsEvent& a, const FsEvent& b, bool* equal, std::string* error);
};

// "CREATED|IS_DIR", "MULTIPLE_CHANGES", "EMPTY", ...
std::string FsEventTypeName(uint8_t type);

// The diagnostic text form (several lines); leaves the stream in decimal.
std::ostream& operator<<(std::ostream& os, const FsEvent& event);

}  // namespace tovi::notify
