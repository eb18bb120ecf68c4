// SegmentedList: a list appended to without moving what it holds.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "segmented_list.hpp"

namespace velk {
namespace {

struct Item {
    std::uint64_t value;
    double other;
};

// Appends n items one by one; every item stays at the address it was appended
// at, reads back by position and in order, and the segments hold at most twice
// the items while they double and one segment more once they no longer do.
template <std::size_t kMax>
void check_list(std::size_t n) {
    SegmentedList<Item, kMax> list;
    std::vector<const Item*> where;
    for (std::size_t i = 0; i < n; ++i) {
        list.push_back(Item{i, 0.5 * static_cast<double>(i)});
        where.push_back(&list[i]);
        ASSERT_EQ(list.size(), i + 1);
        ASSERT_LE(list.capacity(), std::max(2 * (i + 1), i + kMax)) << kMax << " " << i;
    }
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(&list[i], where[i]) << kMax << " " << i;
        ASSERT_EQ(list[i].value, i);
    }
    std::size_t next = 0;
    list.for_each([&](const Item& item) {
        EXPECT_EQ(&item, where[next]);
        ++next;
    });
    EXPECT_EQ(next, n);
    EXPECT_EQ(list.empty(), n == 0);
}

TEST(SegmentedList, ItemsStayWhereTheyWereAppended) {
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 100, 4095, 4096, 4097, 9000}) {
        check_list<1>(n);
        check_list<4>(n);
        check_list<4096>(n);
    }
}

TEST(SegmentedList, MovedListTakesTheItems) {
    SegmentedList<Item, 4> list;
    for (std::uint64_t i = 0; i < 10; ++i) list.push_back(Item{i, 0.0});
    const Item* first = &list[0];
    SegmentedList<Item, 4> moved(std::move(list));
    EXPECT_EQ(moved.size(), 10u);
    EXPECT_EQ(&moved[0], first);
    EXPECT_TRUE(list.empty());  // NOLINT: the moved-from list is empty and usable
    list.push_back(Item{7, 1.0});
    EXPECT_EQ(list[0].value, 7u);
    list = std::move(moved);
    EXPECT_EQ(list.size(), 10u);
    EXPECT_EQ(list[9].value, 9u);
}

}  // namespace
}  // namespace velk
