/*
 * Checks the input converter. make_resampler builds a state for one device format, and
 * on_input_samples turns raw U8, I16, I32 or F32 bytes, at any rate and channel count, into 48 kHz
 * interleaved stereo floats in a SampleQueue. The output begins with one silent frame and holds
 * the newest input frame back. Mono is copied to both channels, channels past two are dropped, and
 * the bytes of an incomplete frame wait for the next call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "capture/microphone.h"

namespace {

using namespace zembra;
using audio::SampleFormat;

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
  // Raw bytes in host order, as a device callback would hand them over.
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Takes what the queue holds.
std::vector<float> queued(SampleQueue& q) {
  std::vector<float> out(q.size(), 0.0f);
  std::lock_guard guard(q.mutex);
  // Takes every queued sample while holding the queue's lock.
  q.ring.take_front_into(out.data(), out.size(), 1.0f);
  return out;
}

struct ConvertCase {
  const char* what;
  audio::StreamFormat format;
  std::vector<std::uint8_t> input;
  std::vector<float> output;  // interleaved stereo
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.what; }


class Converter : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(Converter, turns_device_samples_into_48k_stereo_one_frame_late) {
  const auto& c = GetParam();
  auto state = make_resampler(c.format);
  SampleQueue q;
  on_input_samples(state, c.input, q);
  EXPECT_EQ(queued(q), c.output);
}

const audio::StreamFormat kMonoU8{SampleFormat::U8, 48000, 1};
const audio::StreamFormat kMonoI16{SampleFormat::I16, 48000, 1};

// Integers scale by their type's range: u8 128 is 0, 0 is -1 and 255 is 127/128; the i16 and i32
// minimum is -1 and half of full scale is 0.5. Floats pass unclamped. At 24 kHz each frame is
// preceded by the midpoint from the frame before, the silent lead frame counting as 0, so 1, 3, 5
// gives 0.5, 1, 2, 3, 4 with 5 held back.
INSTANTIATE_TEST_SUITE_P(
    Table, Converter,
    ::testing::Values(
        ConvertCase{"u8 128, 0, 255", kMonoU8, {128, 0, 255, 128},
                    {0.0f, 0.0f, 0.0f, 0.0f, -1.0f, -1.0f, 0.9921875f, 0.9921875f}},
        ConvertCase{"i16 -32768 and 16384", kMonoI16, bytes_of<std::int16_t>({-32768, 16384, 0}),
                    {0.0f, 0.0f, -1.0f, -1.0f, 0.5f, 0.5f}},
        ConvertCase{"i32 full scale", {SampleFormat::I32, 48000, 1},
                    bytes_of<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 1 << 30, 0}),
                    {0.0f, 0.0f, -1.0f, -1.0f, 0.5f, 0.5f}},
        ConvertCase{"f32 stereo passes through", {SampleFormat::F32, 48000, 2},
                    bytes_of<float>({0.25f, -0.25f, 1.5f, -2.0f, 0.0f, 0.0f}),
                    {0.0f, 0.0f, 0.25f, -0.25f, 1.5f, -2.0f}},
        ConvertCase{"4 channels: only the first two reach the queue", {SampleFormat::F32, 48000, 4},
                    bytes_of<float>({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.0f, 0.0f, 0.0f, 0.0f}),
                    {0.0f, 0.0f, 0.1f, 0.2f, 0.5f, 0.6f}},
        ConvertCase{"96 kHz uses every other frame", {SampleFormat::F32, 96000, 1},
                    bytes_of<float>({0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f}),
                    {0.f, 0.f, 1.f, 1.f, 3.f, 3.f, 5.f, 5.f}},
        ConvertCase{"24 kHz interpolates one frame between two", {SampleFormat::F32, 24000, 1},
                    bytes_of<float>({1.f, 3.f, 5.f}),
                    {0.f, 0.f, 0.5f, 0.5f, 1.f, 1.f, 2.f, 2.f, 3.f, 3.f, 4.f, 4.f}}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST(Converter, a_44_1_khz_second_gives_48000_frames_interpolated_linearly) {
  auto state = make_resampler({SampleFormat::F32, 44100, 2});
  SampleQueue q;
  std::vector<float> ramp;
  for (int i = 0; i < 44100; ++i) {
    ramp.push_back(static_cast<float>(i));
    ramp.push_back(static_cast<float>(-i));
  }
  // In ten callbacks of uneven size, as a device would deliver them.
  auto bytes = bytes_of(ramp);
  // 352800 bytes in all: nine calls of 35283 and a last one of 35253.
  std::size_t at = 0;
  for (int k = 0; k < 10; ++k) {
    std::size_t n = k == 9 ? bytes.size() - at : 35283;  // not a multiple of the frame or the sample size
    on_input_samples(state, std::span(bytes).subspan(at, n), q);
    at += n;
  }
  auto out = queued(q);
  ASSERT_EQ(out.size() % 2, 0u);
  const auto frames = static_cast<long>(out.size() / 2);
  // A second at 44.1 kHz comes out as 48000 frames, give or take one.
  EXPECT_NEAR(frames, 48000, 1);
  // Output frame k lies at input position k * 44100 / 48000, one input frame late (frame 1 still sits
  // between the silent start and the first input frame).
  for (long k = 2; k < frames; ++k) {
    // For k = 48: 48 × 44100 / 48000 = 44.1, and the frame of delay makes it 43.1 on the left and
    // -43.1 on the right.
    double expected = static_cast<double>(k) * 44100.0 / 48000.0 - 1.0;
    ASSERT_NEAR(out[2 * k], expected, 0.01) << k;
    ASSERT_NEAR(out[2 * k + 1], -expected, 0.01) << k;
  }
}

TEST(Converter, a_frame_and_a_sample_may_span_two_callbacks) {
  auto state = make_resampler({SampleFormat::I16, 48000, 2});
  SampleQueue q;
  auto bytes = bytes_of<std::int16_t>({16384, -16384, 8192, -8192});
  on_input_samples(state, std::span(bytes).subspan(0, 3), q);  // one sample and a half
  // Three bytes are not even a whole sample, so not even the silent lead frame is queued yet.
  EXPECT_EQ(q.size(), 0u);
  on_input_samples(state, std::span(bytes).subspan(3), q);
  // The silent frame, then the first frame at ±0.5; the second frame is held back.
  EXPECT_EQ(queued(q), (std::vector<float>{0.0f, 0.0f, 0.5f, -0.5f}));
}

}  // namespace
