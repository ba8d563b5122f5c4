/*
 * Checks, on a small heap built fresh in each test, how blocks are rounded, placed, merged when
 * freed, and mapped to references and back.
 */
#include "platform/heap/bounded_heap.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tsfx::platform {
namespace {

TEST(BoundedHeapTest, RoundsEveryBlockToEightBytes) {
  BoundedHeap heap(1024);
  EXPECT_EQ(heap.TotalFree(), 1024u);
  // 25 bytes take (25 + 7) & ~7 = 32.
  void* a = heap.Allocate(25);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(heap.TotalFree(), 1024u - 32u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  heap.Free(a, 25);
  EXPECT_EQ(heap.TotalFree(), 1024u);
  EXPECT_EQ(heap.LargestFree(), 1024u);
}

TEST(BoundedHeapTest, FragmentationShowsInLargestFreeBlock) {
  BoundedHeap heap(96);
  void* a = heap.Allocate(32);
  void* b = heap.Allocate(32);
  void* c = heap.Allocate(32);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(heap.Allocate(1), nullptr);
  EXPECT_EQ(heap.LargestFree(), 0u);
  heap.Free(a, 32);
  heap.Free(c, 32);
  EXPECT_EQ(heap.TotalFree(), 64u);
  EXPECT_EQ(heap.LargestFree(), 32u);
  // 64 bytes are free, but in two separate blocks of 32, so 40 does not fit.
  EXPECT_EQ(heap.Allocate(40), nullptr);
  heap.Free(b, 32);  // merges with both neighbours
  EXPECT_EQ(heap.LargestFree(), 96u);
  EXPECT_NE(heap.Allocate(96), nullptr);
}

TEST(BoundedHeapTest, FirstFitTakesTheLowestBlock) {
  BoundedHeap heap(128);
  void* a = heap.Allocate(16);
  void* b = heap.Allocate(16);
  ASSERT_NE(b, nullptr);
  heap.Free(a, 16);
  // The freed 16 bytes at offset 0 come before the tail, so they are split: 8 taken, 8 left.
  EXPECT_EQ(heap.Allocate(8), a);
}

TEST(BoundedHeapTest, ZeroSizeAndOversizeFail) {
  BoundedHeap heap(64);
  EXPECT_EQ(heap.Allocate(0), nullptr);
  EXPECT_EQ(heap.Allocate(65), nullptr);
  // Rounding wraps to 0 here; Allocate catches it because the result is below the size asked for.
  EXPECT_EQ(heap.Allocate(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(heap.TotalFree(), 64u);
}

TEST(BoundedHeapTest, ReferencesRoundTripAndNilIsZero) {
  BoundedHeap heap(256);
  void* a = heap.Allocate(8);
  void* b = heap.Allocate(8);
  // The first block sits at offset 0, yet its reference is 0 + 8.
  EXPECT_NE(heap.RefOf(a), 0u);
  EXPECT_EQ(heap.AddressOf(heap.RefOf(a)), a);
  EXPECT_EQ(heap.AddressOf(heap.RefOf(b)), b);
  EXPECT_EQ(heap.RefOf(nullptr), 0u);
  EXPECT_EQ(heap.AddressOf(0), nullptr);
}

}  // namespace
}  // namespace tsfx::platform
