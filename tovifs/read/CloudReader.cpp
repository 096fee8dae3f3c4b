/*
 * Provides the small helpers that readers share: a log label for a reader type, a DIAG dump that
 * splits long text, and the random hexadecimal name a CloudReader takes when constructed.
 */
#include "tovifs/read/CloudReader.h"

#include <random>

#include "tovifs/foundation/ProcessLogger.h"

namespace tovi {

const char* ReaderTypeText(uint32_t type) {
  switch (type) {
    case kInterleavedReader:
      return "ilvd";
    case kClusterReader:
      return "cluster";
    case kSkipAwareReader:
      return "skipAware";
    case kHybridIlvdClst:
      return "hybrid_ilvd_clst";
    case kHybridClstIlvd:
      return "hybrid_clst_ilvd";
    case kHybridSkipClst:
      return "hybrid_skip_clst";
    case kHybridClstSkip:
      return "hybrid_clst_skip";
    default:
      return "unknown";
  }
}

void CloudReader::LogLong(const std::string& text) {
  size_t at = 0;
  // Tests after logging, so an empty text still yields one piece; 1536 bytes give one piece, 1537
  // give two.
  do {
    const std::string piece = text.substr(at, kLogPiece);
    LogPrintf(kLogDiag, "\n%s", piece.c_str());
    at += kLogPiece;
  } while (at < text.size());
}

std::string MakeReaderName() {
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> digit(0, 15);
  std::string name(15, '0');
  for (char& c : name) {
    const int v = digit(generator);
    // Draws of 10 to 15 become A to F, so 12 gives C.
    c = static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10);
  }
  return name;
}

}  // namespace tovi
