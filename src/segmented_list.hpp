// A list that grows only at its end and never moves what it holds.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk {

// Elements of plain data kept in segments of 1, 2, 4, ... up to kMaxSegment
// elements, then of kMaxSegment each. Appending fills the last segment and, when
// it is full, allocates the next one: nothing held is ever copied or moved, so an
// element's address stays valid as long as the list, and the list holds at most
// about twice its elements while it is short and at most one segment more once it
// is long. Elements are read in order or by position.
template <class T, std::size_t kMaxSegment>
class SegmentedList {
    static_assert(std::has_single_bit(kMaxSegment));
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "segments are plain storage, released without destroying elements");
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

public:
    SegmentedList() = default;
    SegmentedList(SegmentedList&& other) noexcept
        : segments_(std::move(other.segments_)), size_(std::exchange(other.size_, 0)),
          next_(std::exchange(other.next_, nullptr)), room_(std::exchange(other.room_, 0)) {}
    SegmentedList& operator=(SegmentedList&& other) noexcept {
        segments_ = std::move(other.segments_);
        size_ = std::exchange(other.size_, 0);
        next_ = std::exchange(other.next_, nullptr);
        room_ = std::exchange(other.room_, 0);
        return *this;
    }

    // Appends `value`; only allocating a segment can fail (std::bad_alloc), which
    // leaves the list as it was.
    void push_back(const T& value) {
        if (room_ == 0) add_segment();
        std::construct_at(next_, value);
        ++next_;
        --room_;
        ++size_;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Elements the segments allocated so far take.
    std::size_t capacity() const { return size_ + room_; }

    // The element at position `i` (below size()).
    const T& operator[](std::size_t i) const {
        if (i < kShortElements) {
            const auto k = static_cast<std::size_t>(std::bit_width(i + 1) - 1);
            return segments_[k].get()[i + 1 - (std::size_t{1} << k)];
        }
        const std::size_t j = i - kShortElements;
        return segments_[kShortSegments + j / kMaxSegment].get()[j % kMaxSegment];
    }

    // Calls f(element) for every element, in order.
    template <class F>
    void for_each(F&& f) const {
        std::size_t left = size_;
        for (std::size_t k = 0; k < segments_.size() && left > 0; ++k) {
            const std::size_t n = std::min(segment_size(k), left);
            const T* const data = segments_[k].get();
            for (std::size_t i = 0; i < n; ++i) f(data[i]);
            left -= n;
        }
    }

private:
    // Segments below kShortSegments double in size; together they hold
    // kShortElements elements.
    static constexpr std::size_t kShortSegments =
        static_cast<std::size_t>(std::countr_zero(kMaxSegment));
    static constexpr std::size_t kShortElements = kMaxSegment - 1;

    static std::size_t segment_size(std::size_t k) {
        return k < kShortSegments ? std::size_t{1} << k : kMaxSegment;
    }

    struct Release {
        void operator()(T* data) const { ::operator delete(static_cast<void*>(data)); }
    };

    void add_segment() {
        const std::size_t n = segment_size(segments_.size());
        segments_.reserve(segments_.size() + 1);
        std::unique_ptr<T, Release> segment(static_cast<T*>(::operator new(n * sizeof(T))));
        next_ = segment.get();
        segments_.push_back(std::move(segment));
        room_ = n;
    }

    std::vector<std::unique_ptr<T, Release>> segments_;
    std::size_t size_ = 0;
    T* next_ = nullptr;      // where the next element goes
    std::size_t room_ = 0;   // elements the last segment still takes
};

}  // namespace velk
