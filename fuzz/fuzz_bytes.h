#pragma once

// What the computation targets share: the reader that turns the input into
// values, and the check that stops the process on a broken contract.

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz_targets {

// A target's check: a broken contract names itself and stops the process.
inline void expect(bool ok, const char* target, const char* what)
{
    if (ok)
        return;
    std::fprintf(stderr, "fuzz target %s: %s\n", target, what);
    std::abort();
}

// Reads the input front to back; past its end every value is 0. (Each read
// is a statement of its own: the order of a function's arguments is not
// defined.)
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16()
    {
        const unsigned lo = u8();
        return static_cast<uint16_t>(lo | (unsigned(u8()) << 8));
    }
    uint32_t u32()
    {
        const uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }
    float rawFloat()
    {
        const uint32_t bits = u32();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    double rawDouble()
    {
        const uint64_t lo = u32();
        const uint64_t bits = lo | (static_cast<uint64_t>(u32()) << 32);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // A value in [lo, hi] in 65536 steps.
    double in(double lo, double hi) { return lo + (hi - lo) * u16() / 65535.0; }

private:
    const uint8_t* data_;
    size_t size_, pos_ = 0;
};

inline bool allFinite(const cv::Mat& m)
{
    return !m.empty() && cv::checkRange(m);
}

} // namespace fuzz_targets
