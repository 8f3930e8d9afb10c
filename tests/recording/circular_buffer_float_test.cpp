/*
 * Drives the ring through its C functions and then reads its struct fields directly, so that the
 * slot layout and the write index are checked along with the returned values. Each test creates a
 * ring in a holder whose destructor frees it, pushes samples and reads slots back. The tests cover
 * two ways of running out of room, wrapping round and keeping a window of the newest samples, then
 * float against double storage, and finally input that leaves no valid slot or label.
 */
#include "tavric/recording/circular_buffer_float.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Frees the ring even when a failed ASSERT leaves the test early. The pointer may still be null
// then, which dealloc accepts.
struct Ring {
  CircularBufferFloat *ring = nullptr;
  ~Ring() { CircularBufferFloat_dealloc(ring); }
};

TEST(CircularBufferFloat, PlainRingWrapsAndReadsModuloCapacity) {
  Ring r;
  CircularBufferFloat_init(&r.ring, 4, 0, 0, "/data/run", 0);
  ASSERT_NE(r.ring, nullptr);
  EXPECT_EQ(r.ring->capacity, 4);
  EXPECT_EQ(r.ring->doubleSamples, nullptr);
  EXPECT_STREQ(r.ring->name, "/data/run");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(CircularBufferFloat_valueAtIndex(r.ring, i), 0.0f);  // zero-filled
  // Six pushes into four slots: 5 and 6 replace 1 and 2, and the next write goes to slot 6 mod 4 =
  // 2.
  for (int i = 1; i <= 6; ++i) CircularBufferFloat_pushFloat(r.ring, static_cast<float>(i));
  EXPECT_EQ(r.ring->writeIndex, 2);
  const float expected[4] = {5, 6, 3, 4};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(CircularBufferFloat_valueAtIndex(r.ring, i), expected[i]) << i;
  EXPECT_EQ(CircularBufferFloat_valueAtIndex(r.ring, 9), 6.0f);
  // Negative indices count back from the end. In C++ -6 % 4 is -2, so the capacity must be added
  // to reach slot 2, which holds 3.
  EXPECT_EQ(CircularBufferFloat_valueAtIndex(r.ring, -1), 4.0f);
  EXPECT_EQ(CircularBufferFloat_valueAtIndex(r.ring, -6), 3.0f);
}

TEST(CircularBufferFloat, SlidingWindowKeepsNewestSamplesWhenFull) {
  struct Case {
    int capacity, keep;
    int pushes;
    int writeIndex;
    std::vector<double> front;  // slots 0.. after the pushes
  };
  // The window moves on the push that fills the ring, not on the one after. With capacity 5 and
  // keep 2, the fifth push copies 4 and 5 to slots 0 and 1 and leaves writeIndex at 2; a sixth
  // lands in slot 2. A negative keep acts as 0.
  const Case cases[] = {
      {5, 2, 5, 2, {4, 5}},
      {5, 2, 6, 3, {4, 5, 6}},
      {4, 3, 4, 3, {2, 3, 4}},  // source and destination overlap
      {4, 0, 5, 1, {5}},
      {3, 7, 3, 2, {2, 3}},     // keep beyond the ring: as many as leave a free slot
      {3, -2, 4, 1, {4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " keep " << c.keep << " pushes " << c.pushes);
    for (int isDouble : {0, 1}) {
      Ring r;
      CircularBufferFloat_init(&r.ring, c.capacity, 1, c.keep, "w", isDouble);
      for (int i = 1; i <= c.pushes; ++i) {
        if (isDouble == 1) {
          CircularBufferFloat_pushDouble(r.ring, i);
        } else {
          CircularBufferFloat_pushFloat(r.ring, static_cast<float>(i));
        }
      }
      EXPECT_EQ(r.ring->writeIndex, c.writeIndex);
      for (size_t i = 0; i < c.front.size(); ++i) {
        const double got = isDouble == 1 ? CircularBufferFloat_valueAtIndexDouble(r.ring, static_cast<int>(i))
                                         : CircularBufferFloat_valueAtIndex(r.ring, static_cast<int>(i));
        EXPECT_EQ(got, c.front[i]) << "slot " << i << " isDouble " << isDouble;
      }
    }
  }
}

TEST(CircularBufferFloat, DoubleRingHasNoFloatArray) {
  Ring r;
  CircularBufferFloat_init(&r.ring, 3, 0, 0, nullptr, 1);
  ASSERT_NE(r.ring, nullptr);
  EXPECT_EQ(r.ring->floatSamples, nullptr);
  ASSERT_NE(r.ring->doubleSamples, nullptr);
  EXPECT_STREQ(r.ring->name, "");
  CircularBufferFloat_pushFloat(r.ring, 7.0f);  // wrong kind: ignored, index unchanged
  EXPECT_EQ(r.ring->writeIndex, 0);
  CircularBufferFloat_pushDouble(r.ring, 1453112345.678);
  // A float cannot hold this value, so exact equality shows that it is not narrowed on the way in
  // or out.
  EXPECT_EQ(CircularBufferFloat_valueAtIndexDouble(r.ring, 0), 1453112345.678);
  EXPECT_EQ(CircularBufferFloat_valueAtIndex(r.ring, 0), 0.0f);
  // Any isDouble other than 1 means floats.
  CircularBufferFloat_init(&r.ring, 3, 0, 0, "again", 2);
  EXPECT_NE(r.ring->floatSamples, nullptr);
  EXPECT_EQ(r.ring->doubleSamples, nullptr);
}

TEST(CircularBufferFloat, RingWithoutSlotsIgnoresPushesAndReadsZero) {
  for (int capacity : {0, -4}) {
    for (int mode : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " mode " << mode);
      Ring r;
      CircularBufferFloat_init(&r.ring, capacity, mode, 1, "empty", 0);
      ASSERT_NE(r.ring, nullptr);
      // A negative capacity is stored as 0, and reads must then return before taking an index
      // modulo zero.
      EXPECT_EQ(r.ring->capacity, 0);
      CircularBufferFloat_pushFloat(r.ring, 1.0f);
      CircularBufferFloat_pushDouble(r.ring, 1.0);
      EXPECT_EQ(r.ring->writeIndex, 0);
      EXPECT_EQ(CircularBufferFloat_valueAtIndex(r.ring, 3), 0.0f);
      EXPECT_EQ(CircularBufferFloat_valueAtIndexDouble(r.ring, 3), 0.0);
    }
  }
  CircularBufferFloat_pushFloat(nullptr, 1.0f);
  EXPECT_EQ(CircularBufferFloat_valueAtIndex(nullptr, 0), 0.0f);
  CircularBufferFloat_dealloc(nullptr);
}

TEST(CircularBufferFloat, OutOfRangeWriteIndexIsNotFollowedOutOfTheArray) {
  Ring r;
  CircularBufferFloat_init(&r.ring, 4, 0, 0, "x", 0);
  // The bad index restarts at slot 0 instead of being reduced, since 99 mod 4 would give slot 3.
  r.ring->writeIndex = 99;
  CircularBufferFloat_pushFloat(r.ring, 8.0f);
  EXPECT_EQ(CircularBufferFloat_valueAtIndex(r.ring, 0), 8.0f);
  EXPECT_EQ(r.ring->writeIndex, 1);
}

TEST(CircularBufferFloat, LongNameIsCutToTheLabelField) {
  const std::string name(400, 'n');
  Ring r;
  CircularBufferFloat_init(&r.ring, 2, 0, 0, name.c_str(), 0);
  EXPECT_EQ(std::string(r.ring->name), name.substr(0, TAVRIC_RING_NAME_SIZE - 1));
}

}  // namespace
