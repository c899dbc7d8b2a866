// Pieces of the bad-input tests: images with a margin around them, images that claim enormous sizes
// without memory behind them, a limit on OpenCV's allocations and checks run in a child process.
#ifndef VELMANE_BAD_INPUTS_SUPPORT_HPP_INCLUDED
#define VELMANE_BAD_INPUTS_SUPPORT_HPP_INCLUDED

#include <gtest/gtest.h>
#include <Velmane>
#include <opencv2/core.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmane_test {

// A view of a copy of image inside a larger image whose other pixels hold
// outside, so that a read beyond the view would pick up that value.
inline cv::Mat viewWithMargin(const cv::Mat& image, double outside) {
    cv::Mat outer(image.rows + 5, image.cols + 9, image.type());
    outer.reshape(1).setTo(outside);
    cv::Mat view = outer(cv::Rect(4, 2, image.cols, image.rows));
    image.copyTo(view);
    return view;
}

// A reserved address range with no memory behind it and no access allowed:
// an image header over it may claim an enormous size, and any read of its
// pixels stops the process at once.
class UnreadableRange {
public:
    explicit UnreadableRange(std::size_t bytes)
        : bytes_(bytes),
          start_(mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                      0)) {}
    ~UnreadableRange() {
        if (start_ != MAP_FAILED) {
            munmap(start_, bytes_);
        }
    }
    UnreadableRange(const UnreadableRange&) = delete;
    UnreadableRange& operator=(const UnreadableRange&) = delete;

    bool reserved() const { return start_ != MAP_FAILED; }
    // An image header of the given shape over the range.
    cv::Mat image(int rows, int cols, int type) const { return cv::Mat(rows, cols, type, start_); }

private:
    std::size_t bytes_;
    void* start_;
};

// Refuses every OpenCV image allocation above a byte limit with a
// cv::Exception that names it, and hands the others to OpenCV's own
// allocator (which then also releases them).
class LimitedAllocator : public cv::MatAllocator {
public:
    explicit LimitedAllocator(std::size_t limit) : limit_(limit) {}

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        std::size_t bytes = CV_ELEM_SIZE(type);
        for (int i = 0; i < dims; ++i) {
            bytes *= static_cast<std::size_t>(sizes[i]);
        }
        if (data == nullptr && bytes > limit_) {
            CV_Error(cv::Error::StsNoMem,
                     "test allocator refused an image of " + std::to_string(bytes) + " bytes");
        }
        return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData* data, cv::AccessFlag flags,
                  cv::UMatUsageFlags usage) const override {
        return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData* data) const override {
        cv::Mat::getStdAllocator()->deallocate(data);
    }

private:
    std::size_t limit_;
};

// Makes LimitedAllocator OpenCV's default for as long as it lives.
class AllocationLimit {
public:
    explicit AllocationLimit(std::size_t limit)
        : allocator_(limit), previous_(cv::Mat::getDefaultAllocator()) {
        cv::Mat::setDefaultAllocator(&allocator_);
    }
    ~AllocationLimit() { cv::Mat::setDefaultAllocator(previous_); }
    AllocationLimit(const AllocationLimit&) = delete;
    AllocationLimit& operator=(const AllocationLimit&) = delete;

private:
    LimitedAllocator allocator_;
    cv::MatAllocator* previous_;
};

// Runs check, prints what it returned and ends the process: with status 0
// and "clean" when it returned "", else with status 1 and its text.
template <typename Check>
[[noreturn]] void reportAndExit(Check check) {
    const std::string problem = check();
    std::fprintf(stderr, "%s\n", problem.empty() ? "clean" : problem.c_str());
    std::fflush(stderr);
    std::_Exit(problem.empty() ? 0 : 1);
}

// Runs check in a fresh run of this test binary, so that a call that reads
// out of bounds, aborts or ends the process fails this test alone.
template <typename Check>
void expectCleanInChildProcess(Check check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(reportAndExit(check), ::testing::ExitedWithCode(0), "clean");
}

}  // namespace velmane_test

#endif  // VELMANE_BAD_INPUTS_SUPPORT_HPP_INCLUDED
