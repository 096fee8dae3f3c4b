// The speed curve of a paste: the transfer rate sampled once per column of progress, the rate
// label renewed once per second, and the smoothing and scaling that place the curve. The
// progress line shows the label and the curve drawn in text (TextCurve).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tovi::shellext {

// Thread-safe: one mutex guards every field, so the progress thread may sample while another
// thread reads the curve.
class SpeedGraph {
 public:
  struct Sample {
    double rate;  // per second
    uint64_t done;
  };
  struct Point {
    int32_t x;
    int32_t y;
  };

  // `now_ns` is the steady-clock time of construction (the first reference point).
  SpeedGraph(int32_t width, int32_t height, int64_t now_ns);

  // One progress tick at steady-clock time `now_ns`. The rate measures from the reference
  // point, which moves once a second; one sample is kept per column. A total of 0 places the
  // progress at the right end (nothing left to do).
  void AddSample(uint64_t total, uint64_t done, int64_t now_ns);
  // The rate the label shows.
  double CurrentRate();
  size_t SampleCount();
  double Scale();
  // Smooths the samples (the mean of each sample and up to 21 before it), re-centres the scale
  // when the newest rate leaves the middle 80 % of the height, and returns one point per sample.
  std::vector<Point> Curve();
  // The curve drawn over `cells` character cells of UTF-8 block elements (U+2581 lowest to
  // U+2588 full, the height of the last point in each cell; a cell the progress skipped repeats
  // the one before it), blanks for the part of the job not yet done. Empty before the curve
  // has a point.
  std::string TextCurve(int32_t cells);

  // The smoothing alone: each rate becomes the mean of itself and up to 21 rates before it.
  static std::vector<Sample> Smooth(const std::vector<Sample>& samples);

 private:
  // The x of `done` of `total` over `width` columns; total 0 counts as complete.
  static int32_t Column(uint64_t done, uint64_t total, int32_t width);

  std::mutex mutex_;  // guards everything below
  const int32_t width_;
  const int32_t height_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  int64_t referenceTime_;
  uint64_t referenceDone_ = 0;
  std::vector<Sample> samples_;
  double scale_ = 0;
  double currentRate_ = 0;
  int32_t lastColumn_ = -1;
};

}  // namespace tovi::shellext
