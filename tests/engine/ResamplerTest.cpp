#include "engine/Resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

std::vector<float> Sine(double hz, double amplitude, std::uint32_t rate, std::size_t frames, std::uint16_t channels) {
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto v = static_cast<float>(amplitude * std::sin(kTwoPi * hz * static_cast<double>(f) / rate));
    for (std::uint16_t c = 0; c < channels; ++c) out[f * channels + c] = v;
  }
  return out;
}

// Feeds the whole input in blocks of `inBlock` frames, draining each block into an output
// window of `outBlock` frames, the way the render and capture paths drive the resampler.
std::vector<float> Drive(Resampler& r, const std::vector<float>& input, std::uint16_t channels, std::size_t inBlock,
                         std::size_t outBlock) {
  std::vector<float> output;
  std::vector<float> window(outBlock * channels);
  const std::size_t totalFrames = input.size() / channels;
  std::size_t done = 0;
  while (done < totalFrames) {
    std::size_t blockEnd = std::min(totalFrames, done + inBlock);
    while (done < blockEnd) {
      std::size_t in = blockEnd - done;
      std::size_t out = outBlock;
      r.Process(input.data() + done * channels, in, window.data(), out);
      output.insert(output.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(out * channels));
      done += in;
      if (in == 0 && out == 0) {
        ADD_FAILURE() << "resampler made no progress";
        return output;
      }
    }
  }
  return output;
}

// Least-squares amplitude of a `hz` component in one channel, and the residual RMS after removing it.
struct Fit {
  double amplitude;
  double residualRms;
};

Fit FitSine(const std::vector<float>& x, std::uint16_t channels, std::uint16_t channel, double hz, std::uint32_t rate,
            std::size_t from, std::size_t to) {
  double a = 0, b = 0;
  for (std::size_t f = from; f < to; ++f) {
    const double t = kTwoPi * hz * static_cast<double>(f) / rate;
    a += x[f * channels + channel] * std::sin(t);
    b += x[f * channels + channel] * std::cos(t);
  }
  const double n = static_cast<double>(to - from);
  a *= 2 / n;
  b *= 2 / n;
  double residual = 0;
  for (std::size_t f = from; f < to; ++f) {
    const double t = kTwoPi * hz * static_cast<double>(f) / rate;
    const double e = x[f * channels + channel] - (a * std::sin(t) + b * std::cos(t));
    residual += e * e;
  }
  return {std::hypot(a, b), std::sqrt(residual / n)};
}

TEST(ResamplerTest, EqualRatesCopyTheSmallerCount) {
  Resampler r;
  r.Configure(2, 48000, 48000);
  EXPECT_FALSE(r.IsResampling());
  const std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<float> out(6, 0.0f);
  std::size_t inFrames = 4, outFrames = 3;
  r.Process(in.data(), inFrames, out.data(), outFrames);
  EXPECT_EQ(inFrames, 3u);
  EXPECT_EQ(outFrames, 3u);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6}));

  inFrames = 1;
  outFrames = 3;
  r.Process(in.data() + 6, inFrames, out.data(), outFrames);
  EXPECT_EQ(inFrames, 1u);
  EXPECT_EQ(outFrames, 1u);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 8);
}

TEST(ResamplerTest, ReconfiguringSwitchesBetweenPassThroughAndConversion) {
  Resampler r;
  r.Configure(1, 44100, 48000);
  EXPECT_TRUE(r.IsResampling());
  r.Configure(1, 48000, 48000);
  EXPECT_FALSE(r.IsResampling());
  r.Configure(2, 48000, 44100);
  EXPECT_TRUE(r.IsResampling());
  EXPECT_EQ(r.Channels(), 2);
  r.Configure(1, 0, 48000);  // refused by the library: falls back to copying
  EXPECT_FALSE(r.IsResampling());
}

// A 1 kHz sine keeps its frequency and amplitude through each conversion, in every channel.
TEST(ResamplerTest, SineKeepsFrequencyAndAmplitude) {
  const struct {
    std::uint32_t in, out;
    std::uint16_t channels;
  } cases[] = {{44100, 48000, 2}, {48000, 44100, 2}, {48000, 96000, 1}, {16000, 48000, 1}, {96000, 48000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out << " x" << c.channels);
    Resampler r;
    r.Configure(c.channels, c.in, c.out);
    ASSERT_TRUE(r.IsResampling());
    const auto input = Sine(1000.0, 0.5, c.in, c.in, c.channels);  // one second
    const auto output = Drive(r, input, c.channels, c.in / 100, c.out / 100 + 16);
    const std::size_t frames = output.size() / c.channels;
    // One second in gives one second out, less at most the filter's look-ahead.
    EXPECT_LE(frames, c.out);
    EXPECT_GE(frames, c.out - c.out / 100);
    for (std::uint16_t ch = 0; ch < c.channels; ++ch) {
      const Fit fit = FitSine(output, c.channels, ch, 1000.0, c.out, c.out / 10, frames - c.out / 100);
      EXPECT_NEAR(fit.amplitude, 0.5, 0.01) << "channel " << ch;
      EXPECT_LT(fit.residualRms, 0.005) << "channel " << ch;
    }
  }
}

// Skipping the filter's leading zeros means output sample k already lines up with input
// time k / outRate: the very first samples follow the sine instead of being silent.
TEST(ResamplerTest, OutputStartsWithoutFilterDelay) {
  Resampler r;
  r.Configure(1, 44100, 48000);
  const auto input = Sine(1000.0, 0.5, 44100, 4410, 1);
  const auto output = Drive(r, input, 1, 441, 496);
  ASSERT_GT(output.size(), 2000u);
  const auto ideal = Sine(1000.0, 0.5, 48000, output.size(), 1);
  // The filter's first outputs see a signal that begins abruptly; allow a short settling.
  for (std::size_t k = 16; k < 2000; ++k) ASSERT_NEAR(output[k], ideal[k], 0.01) << "output sample " << k;
  // An impulse comes out where its time maps to, not a filter half-length later.
  Resampler impulse;
  impulse.Configure(1, 44100, 48000);
  std::vector<float> click(4410, 0.0f);
  click[441] = 1.0f;  // 10 ms in: 480 output samples
  const auto response = Drive(impulse, click, 1, 441, 496);
  const auto peak = std::max_element(response.begin(), response.end()) - response.begin();
  EXPECT_NEAR(static_cast<double>(peak), 480.0, 1.0);
}

// Small output windows make Process stop early; resuming from the reported counts
// must give exactly what one large call gives.
TEST(ResamplerTest, PartialProcessingResumesSeamlessly) {
  const auto input = Sine(997.0, 0.8, 44100, 8820, 2);
  Resampler whole, pieces;
  whole.Configure(2, 44100, 48000);
  pieces.Configure(2, 44100, 48000);
  const auto a = Drive(whole, input, 2, 8820, 20000);
  const auto b = Drive(pieces, input, 2, 441, 7);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_FLOAT_EQ(a[i], b[i]) << "sample " << i;
}

TEST(ResamplerTest, ChannelsStayIndependent) {
  Resampler r;
  r.Configure(2, 48000, 44100);
  std::vector<float> input(48000 / 2 * 2, 0.0f);
  for (std::size_t f = 0; f < input.size() / 2; ++f) {
    input[2 * f] = static_cast<float>(0.9 * std::sin(kTwoPi * 440.0 * static_cast<double>(f) / 48000));
  }
  const auto output = Drive(r, input, 2, 480, 460);
  ASSERT_GT(output.size(), 20000u);
  float rightPeak = 0.0f, leftPeak = 0.0f;
  for (std::size_t f = 0; f < output.size() / 2; ++f) {
    leftPeak = std::max(leftPeak, std::fabs(output[2 * f]));
    rightPeak = std::max(rightPeak, std::fabs(output[2 * f + 1]));
  }
  EXPECT_NEAR(leftPeak, 0.9f, 0.02f);
  EXPECT_EQ(rightPeak, 0.0f);
}

}  // namespace
