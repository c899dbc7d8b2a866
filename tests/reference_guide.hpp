// Guide indexing as first built: a literal transcription of how a guide
// becomes a guide index map and a weight table, sharing no code with the
// library. A gray guide's indices are its levels; a colour guide's colours
// are reduced to a 64 x 64 x 64 grid (channel 0 varying slowest), its
// occupied cells handed in grid order to cv::kmeans with the defined
// arguments from a fresh random state, each pixel labelled by its cell's
// cluster, and the weights formed from the centres with the defined
// roundings and orders. The library's guides are tested against it bit for
// bit.
#ifndef VELMANE_TEST_REFERENCE_GUIDE_HPP_INCLUDED
#define VELMANE_TEST_REFERENCE_GUIDE_HPP_INCLUDED

#include <Velmane>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace velmane_test {

namespace reference {

// What indexing a guide gives: the index map, the number of guide indices
// and their weight table.
struct IndexedGuide {
    cv::Mat indices;
    int nF = 0;
    velmane::WeightTable weights;
};

inline int kindOf(const std::string& name) {
    const char* const names[] = {"exp", "iv1", "iv2", "cos", "jac", "off"};
    for (int k = 0; k < 6; ++k) {
        if (name == names[k]) {
            return k;
        }
    }
    return 0;
}

inline float fl(double x) {
    return static_cast<float>(x);
}

// 1 / (2 s^2): s + s, times s, its reciprocal, all in double, rounded.
inline float gaussian(float s) {
    const double twice = static_cast<double>(s) + static_cast<double>(s);
    return fl(1.0 / (twice * static_cast<double>(s)));
}

// Each unordered pair evaluated once, stored in both halves.
template <typename Weight>
void fillPairs(velmane::WeightTable& table, int n, Weight weight) {
    for (int a = 0; a < n; ++a) {
        for (int b = a; b < n; ++b) {
            const float w = weight(a, b);
            table[a][b] = w;
            table[b][a] = w;
        }
    }
}

inline float grayPairWeight(int a, int b, int kind, float sigma, float g) {
    const double d = static_cast<double>(static_cast<float>(a > b ? a - b : b - a));
    const double s = sigma;
    switch (kind) {
        case 1:
            return fl(1.0 / (d + s));
        case 2:
            return fl(1.0 / (d * d + s * s));
        case 3:
        case 5:
            return 1.0f;
        case 4:
            // 0 / 0 for two black pixels: the library's choice is 1.
            return std::max(a, b) == 0 ? 1.0f
                                       : fl(static_cast<double>(std::min(a, b)) / std::max(a, b));
        default:
            return fl(std::exp(static_cast<double>(fl(-(d * d * static_cast<double>(g))))));
    }
}

inline IndexedGuide indexGray(const cv::Mat& guide, float sigma, int kind) {
    IndexedGuide result;
    guide.convertTo(result.indices, CV_32S, 1.0, 0.0);
    result.nF = 256;
    result.weights = velmane::WeightTable(256);
    const float g = gaussian(sigma);
    fillPairs(result.weights, 256,
              [&](int a, int b) { return grayPairWeight(a, b, kind, sigma, g); });
    return result;
}

struct CentreWeights {
    int kind;
    float gridSigma;
    float g;
    const cv::Mat& centres;
    const std::vector<float>& norms;
};

inline float colourPairWeight(int i, int j, const CentreWeights& c) {
    const float* a = c.centres.ptr<float>(i);
    const float* b = c.centres.ptr<float>(j);
    const float d0 = fl(static_cast<double>(a[0]) - b[0]);
    const float d1 = fl(static_cast<double>(a[1]) - b[1]);
    const float d2 = fl(static_cast<double>(a[2]) - b[2]);
    const double squared = (static_cast<double>(d1) * d1 + static_cast<double>(d0) * d0) +
                           static_cast<double>(d2) * d2;
    switch (c.kind) {
        case 1: {
            const double blocks =
                (static_cast<double>(std::fabs(d0)) + std::fabs(d1)) + std::fabs(d2);
            return fl(1.0 / (blocks + c.gridSigma));
        }
        case 2:
            return fl(1.0 / (squared + static_cast<double>(c.gridSigma) * c.gridSigma));
        case 3: {
            const float ni = c.norms[i];
            const float nj = c.norms[j];
            if (ni == 0.0f || nj == 0.0f) {
                // A centre at the origin: the library's choice is 1 with
                // itself, 0 with any other.
                return i == j ? 1.0f : 0.0f;
            }
            const double dot =
                (static_cast<double>(a[1]) * b[1] + static_cast<double>(a[0]) * b[0]) +
                static_cast<double>(a[2]) * b[2];
            return fl(dot / (static_cast<double>(ni) * nj));
        }
        case 4: {
            const double minima =
                (static_cast<double>(std::min(a[1], b[1])) + std::min(a[0], b[0])) +
                std::min(a[2], b[2]);
            const double maxima =
                (static_cast<double>(std::max(a[1], b[1])) + std::max(a[0], b[0])) +
                std::max(a[2], b[2]);
            // 0 / 0 for the centre at the origin with itself: the library's
            // choice is 1.
            return maxima == 0.0 ? 1.0f : fl(minima / maxima);
        }
        case 5:
            return 1.0f;
        default:
            return fl(std::exp(static_cast<double>(fl(-squared * static_cast<double>(c.g)))));
    }
}

// The colour grid, one for the process, as the definition has it.
inline std::vector<std::int32_t>& colourGrid() {
    static std::vector<std::int32_t> grid(64 * 64 * 64);
    return grid;
}

inline IndexedGuide indexColour(const cv::Mat& guide, int maxClusters, float sigma, int kind) {
    std::vector<std::int32_t>& grid = colourGrid();
    std::fill(grid.begin(), grid.end(), 0);
    int count = 0;
    for (int y = 0; y < guide.rows; ++y) {
        const std::uint8_t* p = guide.ptr<std::uint8_t>(y);
        for (int x = 0; x < guide.cols; ++x, p += 3) {
            std::int32_t& entry = grid[(p[0] / 4) * 4096 + (p[1] / 4) * 64 + p[2] / 4];
            if (entry == 0) {
                entry = 1;
                ++count;
            }
        }
    }
    IndexedGuide result;
    result.nF = count < maxClusters ? count : maxClusters;
    cv::Mat samples(count, 3, CV_32F);
    int r = 0;
    for (int e = 0; e < 64 * 64 * 64; ++e) {
        if (grid[e] != 0) {
            float* row = samples.ptr<float>(r++);
            row[0] = static_cast<float>(e / 4096);
            row[1] = static_cast<float>(e / 64 % 64);
            row[2] = static_cast<float>(e % 64);
        }
    }
    cv::Mat labels;
    cv::Mat centres;
    if (count == 1) {
        // cv::kmeans reads a one-row matrix as three one-dimensional
        // samples: the one cell is its own cluster.
        labels = cv::Mat::zeros(1, 1, CV_32S);
        centres = samples.clone();
    } else {
        // The random state of a fresh process, put back afterwards.
        const std::uint64_t saved = cv::theRNG().state;
        cv::theRNG().state = 0xFFFFFFFF;
        cv::kmeans(samples, result.nF, labels, cv::TermCriteria(3, 0, 10000.0), 1, 2, centres);
        cv::theRNG().state = saved;
    }
    r = 0;
    for (int e = 0; e < 64 * 64 * 64; ++e) {
        if (grid[e] != 0) {
            grid[e] = labels.at<std::int32_t>(r++);
        }
    }
    result.indices.create(guide.rows, guide.cols, CV_32S);
    for (int y = 0; y < guide.rows; ++y) {
        const std::uint8_t* p = guide.ptr<std::uint8_t>(y);
        std::int32_t* index = result.indices.ptr<std::int32_t>(y);
        for (int x = 0; x < guide.cols; ++x, p += 3) {
            index[x] = grid[(p[0] / 4) * 4096 + (p[1] / 4) * 64 + p[2] / 4];
        }
    }
    const float gridSigma = fl(static_cast<double>(sigma) * (1.0 / 256.0) * 64.0);
    std::vector<float> norms(static_cast<std::size_t>(result.nF));
    for (int k = 0; k < result.nF; ++k) {
        const float* m = centres.ptr<float>(k);
        norms[k] = fl(std::sqrt(static_cast<double>(
            fl((static_cast<double>(m[1]) * m[1] + static_cast<double>(m[0]) * m[0]) +
               static_cast<double>(m[2]) * m[2]))));
    }
    result.weights = velmane::WeightTable(result.nF);
    const CentreWeights context{kind, gridSigma, gaussian(gridSigma), centres, norms};
    fillPairs(result.weights, result.nF,
              [&](int i, int j) { return colourPairWeight(i, j, context); });
    return result;
}

}  // namespace reference

// The literal indexing of an 8-bit guide with one or three channels (at
// least one pixel), into at most maxClusters colour clusters.
inline reference::IndexedGuide referenceIndexGuide(const cv::Mat& guide, float sigma,
                                                   const std::string& kind, int maxClusters = 256) {
    const int k = reference::kindOf(kind);
    return guide.channels() == 1 ? reference::indexGray(guide, sigma, k)
                                 : reference::indexColour(guide, maxClusters, sigma, k);
}

}  // namespace velmane_test

#endif  // VELMANE_TEST_REFERENCE_GUIDE_HPP_INCLUDED
