// The boot heap: alignment, the end rule, counting releases.
#include <gtest/gtest.h>

#include "support.h"

namespace {

TEST(BootHeap, BlocksAreFourByteAlignedAndFollowEachOther)
{
    test::Heap heap(256);
    uint8_t* a = (uint8_t*)heap_alloc(5);
    uint8_t* b = (uint8_t*)heap_alloc(1);
    uint8_t* c = (uint8_t*)heap_alloc(0);
    EXPECT_EQ(a, heap.start());
    EXPECT_EQ(b, heap.start() + 8);
    EXPECT_EQ(c, heap.start() + 12);
}

TEST(BootHeap, RequestsThatReachTheLastByteOrAreNegativeFail)
{
    struct Case {
        int32_t first, second;
        bool second_ok;
    } cases[] = {
        {0, 255, true},    // ends one byte short of the end
        {0, 256, false},   // would end exactly at the end
        {100, 156, false}, // 100 + 156 = 256
        {100, 152, true},
        {0, -1, false},
        {0, INT32_MAX, false},
    };
    for (const Case& c : cases) {
        test::Heap heap(256);
        ASSERT_NE(heap_alloc(c.first), nullptr);
        void* p = heap_alloc(c.second);
        EXPECT_EQ(p != nullptr, c.second_ok) << c.first << " then " << c.second;
    }
}

TEST(BootHeap, AFailedRequestChangesNothing)
{
    test::Heap heap(256);
    uint8_t* a = (uint8_t*)heap_alloc(16);
    EXPECT_EQ(heap_alloc(1000), nullptr);
    EXPECT_EQ(heap_alloc(4), a + 16);
    heap_free(nullptr);
    heap_free(nullptr);
    // Both handed-out blocks are back: the heap starts over.
    EXPECT_EQ(heap_alloc(4), heap.start());
}

TEST(BootHeap, OnlyTheLastReleaseFreesTheHeap)
{
    test::Heap heap(256);
    void* a = heap_alloc(64);
    void* b = heap_alloc(64);
    heap_free(a);
    // One block is still out: nothing is reused.
    EXPECT_EQ(heap_alloc(8), heap.start() + 128);
    heap_free(b);
    heap_free(nullptr);
    EXPECT_EQ(heap_alloc(8), heap.start());
}

} // namespace
