// Sampling and smoothing of the speed curve.
#include "shellext/SpeedGraph.h"

#include <algorithm>

namespace tovi::shellext {
namespace {

// Turns progress ticks into a curve of transfer rates. AddSample measures the rate from a
// reference point and stores at most one sample per change of column; Curve smooths the samples,
// adjusts the scale and places the points; TextCurve reduces those points to block characters. The
// scale persists between calls, so drawing the curve can change how the next one is drawn.
constexpr size_t kSmoothWindow = 22;

}  // namespace

SpeedGraph::SpeedGraph(int32_t width, int32_t height, int64_t now_ns)
    : width_(width), height_(height), referenceTime_(now_ns) {
  // Progress moving forward visits columns 0 to width, so at most width + 1 samples; a negative
  // width is taken as 0 before the cast to an unsigned size.
  samples_.reserve(static_cast<size_t>(std::max(width, 0)) + 2);
}

int32_t SpeedGraph::Column(uint64_t done, uint64_t total, int32_t width) {
  if (total == 0 || done >= total) {
    return width;
  }
  // For example 50 of 200 over 80 columns gives column 20. Doubles avoid the overflow that done *
  // width could cause in integers.
  return static_cast<int32_t>(static_cast<double>(done) / static_cast<double>(total) * width);
}

void SpeedGraph::AddSample(uint64_t total, uint64_t done, int64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  total_ = total;
  done_ = done;
  const int64_t dt = (now_ns - referenceTime_) / 1000000;
  // Less than a whole millisecond since the reference point would divide by zero, so such a tick
  // updates only the totals.
  if (dt <= 0) {
    return;
  }
  // A count below the reference gives 0 instead of wrapping to a huge unsigned number.
  const uint64_t moved = done >= referenceDone_ ? done - referenceDone_ : 0;
  const double rate = static_cast<double>(moved) / static_cast<double>(dt) * 1000.0;
  const int32_t column = Column(done, total, width_);
  if (column != lastColumn_) {
    samples_.push_back({rate, done});
    lastColumn_ = column;
  }
  // Until a second has passed, ticks measure over a growing span: at 400 and 800 ms from the same
  // start, and at 1200 ms the reference moves and the label's rate is renewed.
  if (dt >= 1000) {
    referenceTime_ = now_ns;
    referenceDone_ = done;
    currentRate_ = rate;
  }
}

double SpeedGraph::CurrentRate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentRate_;
}

size_t SpeedGraph::SampleCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size();
}

double SpeedGraph::Scale() {
  std::lock_guard<std::mutex> lock(mutex_);
  return scale_;
}

std::vector<SpeedGraph::Sample> SpeedGraph::Smooth(const std::vector<Sample>& samples) {
  std::vector<Sample> smoothed = samples;
  double sum = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    sum += samples[i].rate;
    // A running sum drops the rate that leaves the window: at index 22 it loses sample 0 and
    // covers 1 to 22. Rates 10, 20, 30 become 10, 15, 20.
    if (i >= kSmoothWindow) {
      sum -= samples[i - kSmoothWindow].rate;
    }
    const size_t count = std::min(i + 1, kSmoothWindow);
    smoothed[i].rate = sum / static_cast<double>(count);
  }
  return smoothed;
}

std::vector<SpeedGraph::Point> SpeedGraph::Curve() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Sample> smoothed = Smooth(samples_);
  std::vector<Point> points;
  if (smoothed.empty()) {
    return points;
  }
  for (const Sample& s : smoothed) {
    // The first non-zero smoothed rate seeds the scale.
    if (scale_ == 0) {
      scale_ = s.rate;
    }
  }
  if (scale_ == 0) {
    return points;
  }
  auto y_of = [&](double rate) {
    // A rate equal to the scale lies at mid-height, and y grows downwards: at height 100 the scale
    // itself gives 50, twice the scale gives 0. The lambda reads scale_ by reference, so points
    // placed after a re-centring use the new value.
    const int32_t y = height_ - static_cast<int32_t>(rate * 0.5 / scale_ * height_);
    return std::max(y, 0);
  };
  const double last = smoothed.back().rate;
  const int32_t y = y_of(last);
  if (y < 0.1 * height_ || y > 0.9 * height_) {
    scale_ = last;
  }
  // A newest rate of 0 has just made the scale 0, by which y_of would divide.
  if (scale_ == 0) {
    return points;
  }
  for (const Sample& s : smoothed) {
    points.push_back({Column(s.done, total_, width_), y_of(s.rate)});
  }
  if (points.size() >= 2) {
    points[0].y = points[1].y;
  }
  return points;
}

std::string SpeedGraph::TextCurve(int32_t cells) {
  static const char* const kBlocks[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                        "\u2585", "\u2586", "\u2587", "\u2588"};
  // Curve takes the mutex itself, so it must not be held here; the rest works on the returned copy
  // and on constant fields.
  const std::vector<Point> points = Curve();
  if (points.empty() || cells <= 0 || width_ <= 0 || height_ <= 0) {
    return std::string();
  }
  // Each cell keeps the level of the last point that falls in it; -1: no point.
  std::vector<int> levels(static_cast<size_t>(cells), -1);
  for (const Point& p : points) {
    const int64_t x = std::clamp<int64_t>(p.x, 0, width_);
    // Dividing by width + 1 keeps column `width` inside the last cell: with width 100 and 10
    // cells, x = 100 gives 1000 / 101 = 9.
    const size_t cell = static_cast<size_t>(
        std::min<int64_t>(x * cells / (int64_t{width_} + 1), int64_t{cells} - 1));
    const int64_t height_from_bottom = std::clamp<int64_t>(int64_t{height_} - p.y, 0, height_);
    // Half the height gives level 4; the full height would give 8 and is held to 7, the last
    // block.
    levels[cell] = static_cast<int>(std::min<int64_t>(height_from_bottom * 8 / height_, 7));
  }
  size_t last = 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] >= 0) {
      last = i;
    }
  }
  std::string text;
  int previous = 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i > last) {
      text += ' ';
      continue;
    }
    if (levels[i] >= 0) {
      previous = levels[i];
    }
    text += kBlocks[previous];
  }
  return text;
}

}  // namespace tovi::shellext
