// The texts the shell extension prints: sizes, durations, counts, error texts, the percentages
// and the remaining time of a paste. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovi::shellext {

// "0 bytes", "1023 bytes", "1.00 KiB", "1024.00 KiB", "5.00 TiB": below 1024 the plain count
// with " bytes", otherwise two decimals in the largest unit the count reaches.
std::string FormatSize(uint64_t bytes);
// "1h02m05s", "00m59s", "00m00s": hours only from one hour on.
std::string FormatDuration(uint64_t seconds);
// One part of a status line; parts with a lower `keep` are dropped first when the line is
// too wide.
struct LinePart {
  std::string text;
  int keep = 0;
};
// The parts joined by " | " in their order, made to fit `columns` - 1 characters (the last
// column is left free, so the cursor never wraps): parts are dropped, lowest `keep` first, until
// the line fits; a single part still too wide is cut after its last whole word that fits.
// Characters are counted, not bytes (the speed curve's blocks take three bytes each).
std::string FitToWidth(const std::vector<LinePart>& parts, size_t columns);
// The count with the digit grouping of the user's locale (plain digits when it has none).
std::string FormatCount(uint64_t count);
// The system's text for an errno value; "Unknown error code: 0x<hex>" when it has none.
std::string ErrorText(int error);

// done * 100 / total in whole percent; 100 when total is 0 (nothing to do is all done).
int Percent(uint64_t done, uint64_t total);
// The progress of a paste in percent: the mean of the item and byte percentages once more
// than one item is done (the item percentage alone while no byte is done), the byte
// percentage before that.
int ProgressPercent(uint64_t items_done, uint64_t items_found, uint64_t bytes_done,
                    uint64_t bytes_found);
// FormatDuration((100 - p) * elapsed / p) from 2 % on and a second in, "Estimating..." before.
std::string RemainingText(int progress, uint64_t elapsed_seconds);

}  // namespace tovi::shellext
