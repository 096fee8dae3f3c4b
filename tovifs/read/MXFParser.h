// Finds where an MXF file's index table is likely to lie from the header partition pack in
// its first bytes, so that the streamer can prefetch that region; and reads the edit unit byte
// count of a constant-bit-rate file from an index table segment. The bytes are outside input:
// every read is checked against the buffer, and the region is checked against the object.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovi {

struct MXFHeaderInfo {
  bool valid = false;
  uint32_t kag_size = 0;
  uint64_t footer_partition = 0;
  uint64_t header_byte_count = 0;
  uint64_t index_byte_count = 0;
  uint64_t index_read_length = 0;  // 131072, or 135168 when the header count is not 4 KiB aligned
  uint64_t index_offset = 0;       // the header byte count rounded down to 4 KiB
  uint32_t edit_unit_byte_count = 0;
  uint64_t last_edit_unit_offset = 0;
};

class MXFParser {
 public:
  // No I/O, no state; any thread.
  static MXFHeaderInfo Parse(const unsigned char* data, size_t size);
  static bool ParseIndexTable(const unsigned char* data, size_t size, uint64_t buffer_offset,
                              MXFHeaderInfo& info);
  // Clips the index region to an object of `object_size` bytes. False (nothing to prefetch)
  // when the region starts at or past the end, or the footer lies past the end (the header
  // does not describe this object).
  static bool ClipToObject(MXFHeaderInfo& info, uint64_t object_size);
  // BER length at `p`: false when invalid or outside the buffer; `field` is its own size.
  static bool ReadBERLength(const unsigned char* data, size_t size, size_t p, uint64_t& length,
                            size_t& field);
};

}  // namespace tovi
