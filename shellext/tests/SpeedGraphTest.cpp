// The speed curve: one sample per column, the label renewed once per second, smoothing over
// 22 samples, re-centring, a total of 0, and sampling from one thread while another reads.
#include <gtest/gtest.h>

#include <thread>

#include "shellext/SpeedGraph.h"

namespace tovi::shellext {
namespace {

constexpr int64_t kMs = 1000000;

TEST(SpeedGraphTest, OneSamplePerColumnAndTheLabelChangesOncePerSecond) {
  SpeedGraph graph(100, 80, 0);
  graph.AddSample(1000, 100, 500 * kMs);  // column 10; 200 per second since construction
  EXPECT_EQ(graph.SampleCount(), 1u);
  EXPECT_EQ(graph.CurrentRate(), 0);      // not a full second yet
  graph.AddSample(1000, 105, 600 * kMs);  // still column 10: no sample
  EXPECT_EQ(graph.SampleCount(), 1u);
  graph.AddSample(1000, 400, 1000 * kMs);  // a second: the label takes the rate
  EXPECT_EQ(graph.SampleCount(), 2u);
  EXPECT_DOUBLE_EQ(graph.CurrentRate(), 400);
  graph.AddSample(1000, 400, 1500 * kMs);  // paused: no new column, label unchanged
  EXPECT_EQ(graph.SampleCount(), 2u);
  EXPECT_DOUBLE_EQ(graph.CurrentRate(), 400);
}

TEST(SpeedGraphTest, SmoothingAveragesUpToTwentyTwoSamples) {
  std::vector<SpeedGraph::Sample> samples;
  for (int i = 0; i < 30; ++i) {
    samples.push_back({static_cast<double>(i), static_cast<uint64_t>(i)});
  }
  const std::vector<SpeedGraph::Sample> smoothed = SpeedGraph::Smooth(samples);
  EXPECT_DOUBLE_EQ(smoothed[0].rate, 0);
  EXPECT_DOUBLE_EQ(smoothed[3].rate, 1.5);             // mean of 0..3
  EXPECT_DOUBLE_EQ(smoothed[21].rate, 10.5);           // mean of 0..21
  EXPECT_DOUBLE_EQ(smoothed[29].rate, (8 + 29) / 2.0);  // mean of 8..29
  EXPECT_EQ(smoothed[29].done, 29u);
}

TEST(SpeedGraphTest, ARateFarAboveTheScaleRecentresTheCurve) {
  SpeedGraph graph(100, 80, 0);
  graph.AddSample(100, 10, 1000 * kMs);  // 10 per second
  std::vector<SpeedGraph::Point> points = graph.Curve();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_DOUBLE_EQ(graph.Scale(), 10);
  EXPECT_EQ(points[0].y, 40);  // at half height
  graph.AddSample(100, 910, 2000 * kMs);  // 900 per second: the mean leaves the middle
  points = graph.Curve();
  EXPECT_DOUBLE_EQ(graph.Scale(), 455);  // the newest mean
  EXPECT_EQ(points.back().y, 40);
}

TEST(SpeedGraphTest, ATotalOfZeroPlacesTheProgressAtTheEnd) {
  SpeedGraph graph(100, 80, 0);
  graph.AddSample(0, 0, 1000 * kMs);
  graph.AddSample(0, 0, 2000 * kMs);
  EXPECT_EQ(graph.SampleCount(), 1u);  // one column, however often sampled
  EXPECT_TRUE(graph.Curve().empty());  // a rate of 0 sets no scale: nothing to draw
}

// The text form of the curve: one cell per fifth of the width here, the level of the last
// point in each, the skipped cell repeating the one before, blanks for what is not done yet.
TEST(SpeedGraphTest, TheTextCurveFollowsTheRateOverTheProgress) {
  SpeedGraph graph(100, 80, 0);
  EXPECT_EQ(graph.TextCurve(5), "") << "no point yet";
  graph.AddSample(1000, 100, 1000 * kMs);  // 100 per second at column 10 (cell 0): the scale
  EXPECT_EQ(graph.TextCurve(5), "\u2585    ");  // half height: level 4 of 0..7
  graph.AddSample(1000, 650, 2000 * kMs);  // 550 per second at column 65 (cell 3)
  // The mean of 100 and 550 leaves the middle: the scale becomes it, and the curve is level
  // at half height; cells 1 and 2, which the progress skipped, repeat cell 0.
  EXPECT_EQ(graph.TextCurve(5), "\u2585\u2585\u2585\u2585 ");
  EXPECT_EQ(graph.TextCurve(0), "");
}

TEST(SpeedGraphTest, SamplingAndReadingFromTwoThreadsKeepsOneSamplePerColumn) {
  SpeedGraph graph(200, 80, 0);
  std::thread writer([&] {
    for (int i = 1; i <= 20000; ++i) {
      graph.AddSample(20000, static_cast<uint64_t>(i), static_cast<int64_t>(i) * kMs);
    }
  });
  size_t most = 0;
  for (int i = 0; i < 2000; ++i) {
    most = std::max(most, graph.Curve().size());
  }
  writer.join();
  EXPECT_LE(graph.SampleCount(), 201u);
  EXPECT_LE(most, 201u);
}

}  // namespace
}  // namespace tovi::shellext
